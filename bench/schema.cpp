// Block table benchmark: Save, Load, NextAllocBlockId and FindBlockByTime for tables of 1,000,
// 8,000 and 32,000 entries (128 MiB blocks: a 128 GB, 1 TB and 4 TB volume), 64 streams spread
// over the blocks. Prints one table; times are medians (Save, Load) or means over many calls.
//
// Then the block table under a recording load: N streams (1,024 by default) on one volume of
// 32,000 blocks, each writing one batch per second (30 frames: a 100 KB key frame and 29 of 10 KB),
// every batch counted into the table and followed by the save the writer makes after each batch
// (SetLastBlockRecord, SaveStreamSchema); full blocks are closed and replaced. The volume is a
// 4 TB mode-1 volume formatted with sparse block files (VolumeFormatter::SetSparseBlockFiles), so
// that it fits on any disk; the figures do not depend on the block files' contents. Prints the bytes
// written to Database.scm and Database.lbk per second of recording as a fraction of the payload
// bytes, and the time per save.
//
//   bench_schema [repetitions] [streams] [seconds]
//
// The tables are written with the test fixture (no recording); block files exist with their
// 89-byte headers only, because assigning a block patches the chain links in them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Volume/CvnVolumeFormatter.h"
#include "Platform/Database/ResultCodes.h"
#include "support/CountingFileEnv.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

// The fixture is test support, not part of the library: compiled into this program directly.
#include "support/FileBytes.cpp"
#include "support/SchemaFixture.cpp"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStreams = 64;
constexpr int64_t kBlockSpanMs = 600000;  // ten minutes per block
constexpr int64_t kBaseTime = 1700000000000;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Entry i belongs to stream i % 64 (order i / 64 + 1) when i < owned; the rest are free. Every
// stream's last-block record names its newest block. Block files are made only for the blocks the
// measured calls link: the first 512 and last 64 owned blocks and the 256 free ones with the lowest
// ids (BlockId order puts file 0 of every folder first).
bool WriteTable(CorvaneTest::VolumeSpec& spec, uint32_t entries, uint32_t owned) {
    spec.blockCount = entries;
    spec.blockSize = kBlockSize128MiB;
    spec.blockFiles = false;
    CorvaneTest::VolumeImage image = CorvaneTest::MakeFreeImage(spec);
    std::vector<BlockId> newest(kStreams, kNoBlock);
    for (uint32_t i = 0; i < owned; ++i) {
        const StreamId stream = CorvaneTest::TestStream(i % kStreams);
        const int64_t begin = kBaseTime + int64_t{i} * (kBlockSpanMs / kStreams);
        CorvaneTest::OwnEntry(image.entries[i], stream, i / kStreams + 1, begin, begin + kBlockSpanMs - 1);
        newest[i % kStreams] = image.entries[i].blockId;
    }
    for (uint32_t s = 0; s < kStreams; ++s)
        if (newest[s] != kNoBlock) image.lastBlocks.push_back(CorvaneTest::MakeLastBlock(CorvaneTest::TestStream(s), newest[s]));
    if (!CorvaneTest::WriteVolume(spec, image)) return false;
    const std::wstring data = CorvaneTest::DataFolderOf(spec);
    std::vector<BlockId> linked;
    for (uint32_t i = 0; i < owned; ++i)
        if (i < 512 || i + kStreams >= owned) linked.push_back(image.entries[i].blockId);
    std::vector<BlockId> free;
    for (uint32_t i = owned; i < entries; ++i) free.push_back(image.entries[i].blockId);
    std::sort(free.begin(), free.end());
    if (free.size() > 256) free.resize(256);
    linked.insert(linked.end(), free.begin(), free.end());
    for (BlockId id : linked)
        if (!CorvaneTest::MakeBlockFiles(data, id, spec.databaseNumber)) return false;
    return true;
}

// The floor of a save: the same bytes written with one write into an open file and their CRC-32
// taken in memory.
double RawSaveFloor(const std::wstring& path, uint32_t entries, int repetitions) {
    std::vector<uint8_t> bytes(65 + size_t{101} * entries, 0x5A);
    {
        FileIo file;
        if (!file.Open(path, kAccessReadWrite, kShareReadWrite, kCreateAlways)) return 0;
    }
    std::vector<double> times;
    for (int r = 0; r < repetitions; ++r) {
        auto t0 = Clock::now();
        FileIo file;
        if (!file.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting)) return 0;
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        Crypto* crc = CreateCrypto(kCryptoDigest);
        const uint8_t* digest = nullptr;
        uint32_t len = 0;
        crc->Update(bytes.data(), static_cast<uint32_t>(bytes.size()), digest, len);
        file.Write(digest, len);
        DestroyCrypto(crc);
        file.Close();
        times.push_back(Micros(Clock::now() - t0));
    }
    return Median(times);
}

constexpr uint32_t kLoadEntries = 32000;
constexpr uint32_t kFramesPerBatch = 30;
constexpr uint32_t kKeyFrameBytes = 100000;
constexpr uint32_t kFrameBytes = 10000;

RecordHeader FrameHeader(const StreamId& stream, int64_t time, uint32_t bytes) {
    RecordHeader header;
    std::memset(&header, 0, sizeof header);
    header.headerSize = kRecordHeaderSize;
    StreamToBytes(stream, header.streamGuid, header.streamChannel);
    header.time = time;
    header.flags = 1;
    header.section1Size = bytes;
    header.section1Count = 1;
    header.prevRecord = -1;
    header.nextRecord = -1;
    return header;
}

struct Row {
    uint32_t entries = 0;
    double tableKiB = 0;
    double save = 0, saveFlush = 0, saveOne = 0, load = 0, rawFloor = 0, addBlock = 0;
    double allocFree = 0, allocOverwrite = 0;
    double findForward = 0, findBackward = 0;
};

bool Measure(uint32_t entries, int repetitions, Row& row) {
    CorvaneTest::TempDir dir;
    row.entries = entries;
    row.tableKiB = (65.0 + 101.0 * entries) / 1024.0;

    // Save and Load: a table half owned, half free.
    CorvaneTest::VolumeSpec spec;
    spec.path = dir.Sub(L"half");
    if (!WriteTable(spec, entries, entries / 2)) return false;
    const VolumeInfo half = CorvaneTest::VolumeInfoOf(spec);
    {
        Schema schema;
        if (schema.Load(1, half) != kResultOk) return false;
        std::vector<double> save, saveFlush, saveOne, load;
        for (int r = 0; r < repetitions; ++r) {
            // One record counted: what the writer's save after a batch writes.
            if (!schema.AddRecord(FrameHeader(CorvaneTest::TestStream(static_cast<uint32_t>(r) % kStreams),
                                              kBaseTime + r, kFrameBytes)))
                return false;
            auto t1 = Clock::now();
            if (schema.Save(0, 0) != kResultOk) return false;
            saveOne.push_back(Micros(Clock::now() - t1));
            schema.MarkModified();
            auto t0 = Clock::now();
            if (schema.Save(0, 0) != kResultOk) return false;
            save.push_back(Micros(Clock::now() - t0));
            t0 = Clock::now();
            if (schema.Save(0, 1) != kResultOk) return false;
            saveFlush.push_back(Micros(Clock::now() - t0));
            Schema other;
            t0 = Clock::now();
            if (other.Load(1, half) != kResultOk) return false;
            load.push_back(Micros(Clock::now() - t0));
        }
        row.save = Median(save);
        row.saveFlush = Median(saveFlush);
        row.saveOne = Median(saveOne);
        row.load = Median(load);
    }
    row.rawFloor = RawSaveFloor(dir.Sub(L"raw.bin"), entries, repetitions);

    // AddBlock on a volume with a size limit (the on-demand modes): the size test over the block
    // files. Median of 21 calls; each adds a block (and its three files) for one of the streams.
    {
        VolumeInfo limited = half;
        limited.Size = uint64_t{1} << 50;
        Schema schema;
        if (schema.Load(1, limited) != kResultOk) return false;
        std::vector<double> times;
        for (uint32_t i = 0; i < 21; ++i) {
            BlockId id = kNoBlock;
            const auto t0 = Clock::now();
            if (!schema.AddBlock(CorvaneTest::TestStream(i % kStreams), id, 1)) return false;
            times.push_back(Micros(Clock::now() - t0));
        }
        row.addBlock = Median(times);
    }

    // NextAllocBlockId with free blocks on the stream's volume: the lowest free block, its links.
    {
        SchemaManager manager(1);
        if (manager.LoadSchema(half) != kResultOk) return false;
        const int calls = std::min<int>(200, static_cast<int>(entries / 2));
        auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) {
            Guid volume;
            uint32_t size = 0;
            BlockId block = kNoBlock;
            int overwritten = 0;
            if (!manager.NextAllocBlockId(CorvaneTest::TestStream(i % kStreams), volume, size, block, 2, overwritten))
                return false;
        }
        row.allocFree = Micros(Clock::now() - t0) / calls;
    }

    // NextAllocBlockId on a full volume in overwrite mode 1: the oldest first block of all chains.
    {
        CorvaneTest::VolumeSpec full;
        full.path = dir.Sub(L"full");
        if (!WriteTable(full, entries, entries)) return false;
        SchemaManager manager(1);
        if (manager.LoadSchema(CorvaneTest::VolumeInfoOf(full)) != kResultOk) return false;
        const int calls = 200;
        auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) {
            Guid volume;
            uint32_t size = 0;
            BlockId block = kNoBlock;
            int overwritten = 0;
            if (!manager.NextAllocBlockId(CorvaneTest::TestStream(i % kStreams), volume, size, block, 1, overwritten) ||
                !overwritten)
                return false;
        }
        row.allocOverwrite = Micros(Clock::now() - t0) / calls;
    }

    // FindBlockByTime: random stream and time, one-hour window, forward and backward.
    {
        SchemaManager manager(1);
        if (manager.LoadSchema(half) != kResultOk) return false;
        std::mt19937_64 rng(12345);
        const int64_t span = int64_t{entries / 2} * (kBlockSpanMs / kStreams) + kBlockSpanMs;
        const int queries = 20000;
        for (int direction = 1; direction >= 0; --direction) {
            int found = 0;
            auto t0 = Clock::now();
            for (int q = 0; q < queries; ++q) {
                const StreamId stream = CorvaneTest::TestStream(static_cast<uint32_t>(rng() % kStreams));
                const int64_t t = kBaseTime + static_cast<int64_t>(rng() % static_cast<uint64_t>(span));
                VolumeInfo volume;
                BlockId block = kNoBlock;
                found += direction ? manager.FindBlockByTime(stream, t, t + 3600000, 1, volume, block)
                                   : manager.FindBlockByTime(stream, t, t - 3600000, 0, volume, block);
            }
            const double us = Micros(Clock::now() - t0) / queries;
            if (found == 0) return false;
            (direction ? row.findForward : row.findBackward) = us;
        }
    }
    return true;
}

// ---- recording load ------------------------------------------------------------------------------

struct LoadFigures {
    uint64_t saves = 0;
    uint64_t payload = 0;
    uint64_t tableBytes = 0;
    uint64_t lastBlockBytes = 0;
    uint64_t blockChanges = 0;
    double saveMicros = 0;   // mean time of one batch's table work (count, last block, save)
    double seconds = 0;      // wall time of the whole load
    double formatSeconds = 0;
};

// One table entry of the stream's newest block, through the manager's schema.
uint32_t UsedBytesOf(SchemaManager& manager, const Guid& volumeId, const StreamId& stream) {
    Schema* schema = manager.FindSchema(volumeId);
    BlockId block = kNoBlock;
    if (schema == nullptr || !schema->GetNewestBlockId(stream, block)) return 0;
    const SchemaEntry* entry = schema->FindEntry(block);
    return entry != nullptr ? entry->usedBytes : 0;
}

class SilentHost final : public VolumeFormatterHost {
public:
    bool IsFormatCancelled() override { return false; }
    void OnFormatProgress(uint32_t) override {}
};

bool MeasureLoad(uint32_t streams, uint32_t seconds, LoadFigures& out) {
    CorvaneTest::TempDir dir;
    VolumeInfo volume;
    volume.VolumeId = Guid::Generate();
    volume.Path = dir.Sub(L"load");
    volume.MaxBlobDataSizeBytes = kBlockSize128MiB;
    const uint64_t m = kBlockSize128MiB;
    volume.Size = uint64_t{kLoadEntries} * (m + m / 1024 + m / 2048);
    volume.RecType = 7;
    if (!FileSys::CreateDirLevel(volume.Path)) return false;
    SilentHost host;
    VolumeFormatter formatter(kDatabaseModePreallocated, 1, 1, host);
    formatter.SetSparseBlockFiles(true);
    const auto f0 = Clock::now();
    if (formatter.Format(volume) != VolumeFormatter::Result::kFinished ||
        formatter.GetTimings().blocksCreated != kLoadEntries)
        return false;
    out.formatSeconds = std::chrono::duration<double>(Clock::now() - f0).count();
    SchemaManager manager(1);
    if (manager.LoadSchema(volume) != kResultOk) return false;

    // Every stream gets a block, filled to a random level so that blocks fill up and change
    // during the measured seconds as they would in a long recording.
    std::mt19937_64 rng(777);
    std::vector<StreamId> ids;
    for (uint32_t s = 0; s < streams; ++s) {
        ids.push_back(CorvaneTest::TestStream(s));
        Guid volumeId;
        uint32_t size = 0;
        BlockId block = kNoBlock;
        int overwritten = 0;
        (void)manager.GetCurrentBlockId(ids.back(), volumeId, size, block);  // chooses the stream's volume (none yet)
        if (!manager.NextAllocBlockId(ids.back(), volumeId, size, block, 1, overwritten)) return false;
        const uint32_t fill = static_cast<uint32_t>(rng() % (kBlockSize128MiB - 2 * kKeyFrameBytes));
        manager.AddRecord(FrameHeader(ids.back(), kBaseTime, fill));
    }
    manager.SaveAllSchemas();

    CorvaneTest::CountingFileEnv counting;
    const auto start = Clock::now();
    Clock::duration tableWork{};
    for (uint32_t second = 0; second < seconds; ++second) {
        for (uint32_t s = 0; s < streams; ++s) {
            const StreamId& stream = ids[s];
            const int64_t t0 = kBaseTime + 1000 + int64_t{second} * 1000;
            const auto w0 = Clock::now();
            for (uint32_t f = 0; f < kFramesPerBatch; ++f) {
                const uint32_t bytes = f == 0 ? kKeyFrameBytes : kFrameBytes;
                if (UsedBytesOf(manager, volume.VolumeId, stream) + kRecordHeaderSize + bytes > kBlockSize128MiB) {
                    // The block is full: close it, save, and go on in the next one.
                    manager.CloseBlock(stream);
                    if (!manager.SaveStreamSchema(stream)) return false;
                    Guid volumeId;
                    uint32_t size = 0;
                    BlockId block = kNoBlock;
                    int overwritten = 0;
                    if (!manager.NextAllocBlockId(stream, volumeId, size, block, 1, overwritten)) return false;
                    ++out.blockChanges;
                }
                manager.AddRecord(FrameHeader(stream, t0 + int64_t{f} * 33, bytes));
                out.payload += bytes;
            }
            Guid volumeId;
            uint32_t size = 0;
            BlockId block = kNoBlock;
            if (!manager.GetCurrentBlockId(stream, volumeId, size, block)) return false;
            LastBlockRecord last = CorvaneTest::MakeLastBlock(stream, block);
            last.dataPosition = UsedBytesOf(manager, volume.VolumeId, stream);
            manager.SetLastBlockRecord(last);
            if (!manager.SaveStreamSchema(stream)) return false;
            tableWork += Clock::now() - w0;
            ++out.saves;
        }
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.saveMicros = Micros(tableWork) / static_cast<double>(out.saves);
    out.tableBytes = counting.BytesWritten(L"Database.scm");
    out.lastBlockBytes = counting.BytesWritten(L"Database.lbk");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const uint32_t loadStreams = argc > 2 ? static_cast<uint32_t>(std::max(1, std::atoi(argv[2]))) : 1024;
    const uint32_t loadSeconds = argc > 3 ? static_cast<uint32_t>(std::max(1, std::atoi(argv[3]))) : 20;
    std::printf("Block table benchmark: %u streams, 128 MiB blocks, half of each table owned for Save/Load/\n"
                "NextAlloc(free) and FindBlockByTime, a full table for NextAlloc(overwrite). Medians of %d runs\n"
                "for Save and Load, means of 200 calls (NextAlloc) and 20000 queries (FindBlockByTime).\n"
                "Save: the whole table (after MarkModified); Save 1: after one record counted (the writer's case).\n"
                "AddBlock: a new block on a volume with a size limit (median of 21).\n"
                "Save/floor: Save (no flush) over one write of the same bytes plus their CRC-32 in memory.\n\n",
                kStreams, repetitions);
    std::printf("%8s %9s %9s %10s %14s %11s %9s %13s %18s %11s %11s %12s\n", "entries", "table KiB", "Save us",
                "Save/floor", "Save+flush us", "Save 1 us", "Load us", "NextAlloc us", "NextAlloc ovwr us",
                "FindFwd us", "FindBwd us", "AddBlock us");
    for (uint32_t entries : {1000u, 8000u, 32000u}) {
        Row row;
        if (!Measure(entries, repetitions, row)) {
            std::printf("%8u  failed\n", entries);
            return 1;
        }
        std::printf("%8u %9.1f %9.1f %10.2f %14.1f %11.1f %9.1f %13.1f %18.1f %11.2f %11.2f %12.1f\n", row.entries,
                    row.tableKiB, row.save, row.rawFloor > 0 ? row.save / row.rawFloor : 0.0, row.saveFlush,
                    row.saveOne, row.load, row.allocFree, row.allocOverwrite, row.findForward, row.findBackward,
                    row.addBlock);
        std::fflush(stdout);
    }

    LoadFigures load;
    if (!MeasureLoad(loadStreams, loadSeconds, load)) {
        std::printf("\nrecording load failed\n");
        return 1;
    }
    const double payloadPerSecond = static_cast<double>(load.payload) / loadSeconds;
    const double tablePerSecond = static_cast<double>(load.tableBytes + load.lastBlockBytes) / loadSeconds;
    std::printf("\nRecording load: %u streams, %u-entry table (4 TB volume, sparse block files formatted in %.1f s),\n"
                "%u s of recording (one batch of %u frames per stream and second, a save after every batch),\n"
                "%llu saves, %llu block changes, %.1f s wall.\n",
                loadStreams, kLoadEntries, load.formatSeconds, loadSeconds, kFramesPerBatch,
                static_cast<unsigned long long>(load.saves), static_cast<unsigned long long>(load.blockChanges),
                load.seconds);
    std::printf("%14s %14s %14s %16s %14s\n", "payload MB/s", "table KB/s", "lastblk KB/s", "table/payload %",
                "us per batch");
    std::printf("%14.1f %14.1f %14.1f %16.3f %14.1f\n", payloadPerSecond / 1e6,
                static_cast<double>(load.tableBytes) / loadSeconds / 1e3,
                static_cast<double>(load.lastBlockBytes) / loadSeconds / 1e3, 100.0 * tablePerSecond / payloadPerSecond,
                load.saveMicros);
    return 0;
}
