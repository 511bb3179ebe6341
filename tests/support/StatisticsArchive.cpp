/*
 * Builds statistics test volumes straight on disk. AddVolume, AddBlock and AddFreeBlocks only
 * collect a description in memory, and Write then turns each volume into a block table, last-block
 * records and .btl files through the SchemaFixture helpers. The position of a block in its
 * volume's list ties everything together: it fixes the block id, the table entry and the place in
 * its stream's chain. Add everything before calling Write, and call Write before loading the
 * volume that Info describes.
 */
#include "support/StatisticsArchive.h"

#include <cstring>
#include <map>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"

namespace CorvaneTest {

using namespace Drovik;
using namespace Drovik::Corvane;

// The struct's memory is copied to the file as it stands, so it is zeroed first to leave no stray
// bytes in fields not set here.
TimelineEntry Range(int64_t begin, int64_t end, uint32_t kind) {
    TimelineEntry e;
    std::memset(&e, 0, sizeof e);
    e.size = kTimelineEntrySize;
    e.begin = begin;
    e.end = end;
    e.flags = kind;
    return e;
}

bool WriteBtl(const std::wstring& path, const StreamId& stream, BlockId blockId, uint32_t databaseNumber,
              const std::vector<TimelineEntry>& records) {
    BlockFileHeader h;
    BlockFileIo::MakeFreshHeader(h, databaseNumber, blockId, kFileTypeTimeline);
    if (!records.empty()) {
        StreamToBytes(stream, h.streamGuid, h.streamChannel);
        h.firstEntry = static_cast<int32_t>(kBlockFileHeaderSize);
        // Points at the start of the last record, not past it: with an 89-byte header and three
        // 40-byte records, 89 + 40 * 2 = 169. The times below come from the first and last record
        // without a search, so pass the records in time order.
        h.lastEntry = static_cast<int32_t>(kBlockFileHeaderSize + kTimelineEntrySize * (records.size() - 1));
        h.beginTime = records.front().begin;
        h.endTime = records.back().end;
    }
    std::vector<uint8_t> bytes(kBlockFileHeaderSize + kTimelineEntrySize * records.size());
    std::memcpy(bytes.data(), &h, kBlockFileHeaderSize);
    if (!records.empty())
        std::memcpy(bytes.data() + kBlockFileHeaderSize, records.data(), kTimelineEntrySize * records.size());
    FileIo file;
    if (!file.Open(path, kAccessWrite, kShareNone, kCreateAlways)) return false;
    // A short write counts as failure.
    return file.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size();
}

size_t StatisticsArchive::AddVolume(const std::wstring& path, uint32_t kind) {
    Volume v;
    v.spec.path = path;
    v.spec.kind = kind;
    // Set at once because MakeFreeImage fills in only a null id; a repeated Write therefore keeps
    // the same id.
    v.spec.volumeId = Guid::Generate();
    volumes_.push_back(std::move(v));
    return volumes_.size() - 1;
}

BlockId StatisticsArchive::AddBlock(size_t volume, const StreamId& stream, int64_t begin, int64_t end,
                                    std::vector<TimelineEntry> records, bool btl, uint32_t dataBytes) {
    Volume& v = volumes_[volume];
    Block b;
    b.stream = stream;
    b.begin = begin;
    b.end = end;
    b.records = std::move(records);
    b.btl = btl;
    b.dataBytes = dataBytes;
    // Taken before the push, so it is this block's index: the 300th block has index 299 and lands
    // in folder 1, file 43.
    b.id = NthBlockId(static_cast<uint32_t>(v.blocks.size()));
    v.blocks.push_back(std::move(b));
    return v.blocks.back().id;
}

// Adds to a count only. Free blocks follow the owned ones whenever this is called, so no id
// already handed out moves.
void StatisticsArchive::AddFreeBlocks(size_t volume, uint32_t count) { volumes_[volume].freeBlocks += count; }

bool StatisticsArchive::Write(bool allBlockFiles) {
    for (Volume& v : volumes_) {
        v.spec.blockCount = static_cast<uint32_t>(v.blocks.size()) + v.freeBlocks;
        // WriteVolume must not create block files itself; the loop below decides that block by
        // block.
        v.spec.blockFiles = false;
        VolumeImage image = MakeFreeImage(v.spec);
        std::map<StreamId, uint32_t> order;
        std::map<StreamId, BlockId> newest;
        for (size_t i = 0; i < v.blocks.size(); ++i) {
            const Block& b = v.blocks[i];
            SchemaEntry& e = image.entries[i];
            // Orders count from 1 per stream: blocks added as A, B, A get 1, 1, 2. OwnEntry also
            // sets the counters, so the byte count has to be stored after it.
            OwnEntry(e, b.stream, ++order[b.stream], b.begin, b.end);
            e.bytesFlag2 = b.dataBytes;
            // Later blocks replace earlier ones, leaving the block added last as the stream's last
            // block.
            newest[b.stream] = b.id;
        }
        for (const auto& [stream, block] : newest) image.lastBlocks.push_back(MakeLastBlock(stream, block));
        if (!WriteVolume(v.spec, image)) return false;

        const std::wstring dataFolder = DataFolderOf(v.spec);
        for (const Block& b : v.blocks) {
            if (!b.btl) continue;
            if (allBlockFiles) {
                // Has to come before WriteBtl, which replaces the fresh .btl made here with the
                // filled one.
                if (!MakeBlockFiles(dataFolder, b.id, v.spec.databaseNumber)) return false;
            } else {
                std::wstring folder;
                if (!BuildBlockFolderPath(dataFolder, b.id, folder)) return false;
                // Blocks share a folder in groups of 256, so it often exists already.
                if (!FileSys::IsDirectory(folder) && !FileSys::CreateDir(folder)) return false;
            }
            std::wstring path;
            if (!BuildBlobTimelineFilePath(dataFolder, b.id, path)) return false;
            if (!WriteBtl(path, b.stream, b.id, v.spec.databaseNumber, b.records)) return false;
        }
    }
    return true;
}

VolumeInfo StatisticsArchive::Info(size_t volume) const { return VolumeInfoOf(volumes_[volume].spec); }

std::wstring StatisticsArchive::BtlPath(size_t volume, BlockId blockId) const {
    std::wstring path;
    BuildBlobTimelineFilePath(DataFolderOf(volumes_[volume].spec), blockId, path);
    return path;
}

}  // namespace CorvaneTest
