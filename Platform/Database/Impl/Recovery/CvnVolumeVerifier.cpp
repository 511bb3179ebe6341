/*
 * Checks one volume in a single pass and, in repair mode, rebuilds its files from the data files.
 * Verify first judges the block table and the last-block file, then repairs links, then walks the
 * blocks while filling the table entries and the last-block map in memory, and writes both files
 * back only at the end. The flags set by the early checks decide what is written there.
 * RenumberOrders and TableImage serve that write as well as RenumberAcrossVolumes, which numbers
 * streams over several volumes.
 */
#include "Platform/Database/Impl/Recovery/CvnVolumeVerifier.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/File/CvnSchemaFileIo.h"
#include "Platform/Database/Impl/Recovery/CvnBlockFileCheck.h"
#include "Platform/Database/Impl/Recovery/CvnBlockLinkRepair.h"
#include "Platform/Database/Impl/Recovery/CvnBlockRegeneration.h"
#include "Platform/Database/Impl/Recovery/CvnBlockReset.h"
#include "Platform/Database/Impl/Recovery/CvnDataFolderScan.h"
#include "Platform/Database/Impl/Recovery/CvnLastBlockCheck.h"
#include "Platform/Database/Impl/Recovery/CvnLastBlockMap.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryFiles.h"
#include "Platform/Database/Impl/Recovery/CvnTableBlockCheck.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// Block ids have 16 bits of folder number: no volume holds more blocks.
constexpr uint64_t kMaxBlocks = uint64_t{0x10000} * kFilesPerFolder;

// Storage kind and database number must match as well, so an intact table that belongs to another
// database is treated as a bad header.
bool IsHeaderOfDatabase(const SchemaHeader& h, const RecoveryContext& c) {
    return h.headerSize == kSchemaHeaderSize && h.version == kSchemaVersion && h.storageKind == c.Kind() &&
           h.databaseNumber == c.DatabaseNumber() && h.filesPerFolder == kFilesPerFolder;
}

SchemaHeader FreshHeader(const VolumeInfo& volume, const RecoveryContext& c, uint32_t count, bool growing) {
    SchemaHeader h;
    std::memset(&h, 0, sizeof h);
    h.headerSize = kSchemaHeaderSize;
    h.version = kSchemaVersion;
    h.databaseNumber = c.DatabaseNumber();
    h.storageKind = c.Kind();
    volume.VolumeId.ToBytes(h.volumeId);
    h.volumeState = kVolumeStateMounted;
    h.openForWriting = 0;
    h.volumeSize = volume.Size;
    h.recordType = volume.RecType;
    h.entryCount = count;
    // A growing volume without blocks has no folder yet.
    h.filesPerFolder = growing && count == 0 ? 0 : kFilesPerFolder;
    // Rounds up: one block more than kFilesPerFolder already needs a second folder, while no
    // blocks give 0.
    h.folderCount = (count + kFilesPerFolder - 1) / kFilesPerFolder;
    // Whole mebibytes: a block size of 67108864 bytes is stored as 64, and a remainder below 1 MiB
    // is dropped.
    h.blockSizeMiB = static_cast<uint8_t>(volume.MaxBlobDataSizeBytes >> 20);
    return h;
}

// Reads a table whose header and digest pass: false (reporting nothing) otherwise, or with the
// reason in `event` (13 header, 12 digest).
bool ReadTable(FileIo& file, const RecoveryContext& c, SchemaHeader& header, std::vector<SchemaEntry>& entries,
               uint32_t& event) {
    // The reason is set ahead of each test so that an early return already carries it; it goes
    // back to 0 only when everything has been read. A failed read of the entries therefore also
    // counts as a digest fault.
    event = kEventBadHeader;
    if (!ReadAt(file, 0, &header, kSchemaHeaderSize) || !IsHeaderOfDatabase(header, c)) return false;
    event = kEventDigest;
    // The digest check also makes sure the file holds every entry the header counts (R3).
    if (!VerifyDigest(file, header, CreateCrypto(kCryptoDigest))) return false;
    entries.resize(header.entryCount);
    if (header.entryCount > 0 &&
        !ReadAt(file, kSchemaHeaderSize, entries.data(), static_cast<uint32_t>(entries.size() * kSchemaEntrySize)))
        return false;
    event = 0;
    return true;
}

// The record count is taken from the map, not from the header passed in, so the header and the
// records behind it agree: three streams give a count of 3 and three records.
std::vector<uint8_t> LastBlockImage(const LastBlockHeader& header, const LastBlockMap& map) {
    LastBlockHeader h = header;
    h.recordCount = static_cast<uint32_t>(map.size());
    std::vector<uint8_t> bytes(kLastBlockHeaderSize + map.size() * kLastBlockRecordSize);
    std::memcpy(bytes.data(), &h, kLastBlockHeaderSize);
    size_t at = kLastBlockHeaderSize;
    for (const auto& [stream, e] : map) {  // in StreamId order
        std::memcpy(bytes.data() + at, &e.record, kLastBlockRecordSize);
        at += kLastBlockRecordSize;
    }
    return bytes;
}

// Can a file be created next to `path`? Probes with the temporary file a replacement uses.
bool CanCreate(const std::wstring& path) {
    const std::wstring folder = path.substr(0, path.find_last_of(L"\\/"));
    if (!folder.empty()) FileSys::CreateDirLevel(folder);
    DatabaseFileIo probe;
    if (!probe.Open(ReplacementPath(path), kAccessWrite, kShareNone, kCreateAlways)) return false;
    // Opened without sharing, so the probe has to be closed before the file can be deleted.
    probe.Close();
    FileSys::DeleteFile(ReplacementPath(path));
    return true;
}

}  // namespace

VolumeVerifier::VolumeVerifier(RecoveryContext& context, TimelineManager* timelines)
    : context_(context), timelines_(timelines) {}

// The block size plus a 1024th and a 2048th of it: 67108864 + 65536 + 32768 = 67207168 bytes for a
// 64 MiB block. Widened to 64 bits before adding so that large sizes cannot wrap. The result is 0
// only for a block size of 0.
uint64_t VolumeVerifier::Footprint(uint32_t blockSize) {
    return uint64_t{blockSize} + (blockSize >> 10) + (blockSize >> 11);
}

// Sorts the pointers, not the entries, so each entry keeps its place in its table. That matters
// because CompareWithDataFiles expects entry i to describe block i.
void VolumeVerifier::RenumberOrders(std::vector<SchemaEntry*>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SchemaEntry* a, const SchemaEntry* b) { return a->beginTime < b->beginTime; });
    std::map<StreamId, uint32_t> counters;
    for (SchemaEntry* e : entries) {
        // One pass over the common sort serves all streams, as each has its own counter starting
        // at 1. Begin times A30, A10, B20 are visited as A10, B20, A30 and get the orders 1, 1 and
        // 2.
        uint32_t& n = counters.try_emplace(StreamFromBytes(e->streamGuid, e->streamChannel), 1).first->second;
        e->order = n++;
    }
}

std::vector<uint8_t> VolumeVerifier::TableImage(const SchemaHeader& header, const std::vector<SchemaEntry>& entries) {
    const size_t length = kSchemaHeaderSize + entries.size() * kSchemaEntrySize;
    std::vector<uint8_t> bytes(length);
    std::memcpy(bytes.data(), &header, kSchemaHeaderSize);
    if (!entries.empty()) std::memcpy(bytes.data() + kSchemaHeaderSize, entries.data(), entries.size() * kSchemaEntrySize);
    // The trailer: the digest of the header and the entries, fed in 1024-byte pieces.
    Crypto* crypto = CreateCrypto(kCryptoDigest);
    if (crypto == nullptr) return bytes;
    const uint8_t* digest = nullptr;
    uint32_t digestLength = 0;
    size_t done = 0;
    for (;;) {
        // The loop ends on a piece shorter than 1024 bytes, which may be empty: 2048 bytes are fed
        // as 1024, 1024 and 0.
        const size_t n = std::min<size_t>(1024, length - done);
        crypto->Update(bytes.data() + done, static_cast<uint32_t>(n), digest, digestLength);
        done += n;
        if (n < 1024) break;
    }
    // Trailer layout: 4 bytes of tag, 4 bytes of digest length, then the digest. It is copied
    // before DestroyCrypto because the digest is only a pointer received from the crypto object.
    std::vector<uint8_t> trailer(8 + digestLength);
    const uint32_t tag = kDigestTrailerTag;
    std::memcpy(trailer.data(), &tag, 4);
    std::memcpy(trailer.data() + 4, &digestLength, 4);
    if (digestLength > 0) std::memcpy(trailer.data() + 8, digest, digestLength);
    DestroyCrypto(crypto);
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    return bytes;
}

// Progress is split into four equal quarters of count steps: table, last-block file, links, block
// loop. Each StepTo below closes a quarter even where its check was skipped or ended early. The
// checks run in check-only mode too; only the write-back and the per-block repair depend on
// repair.
bool VolumeVerifier::Verify(VolumeInfo& volume) {
    RecoveryContext& c = context_;
    const bool repair = !c.CheckOnly();
    std::wstring schemaPath, lastBlockPath, dataFolder;
    if (!BuildSchemaPath(c.Kind(), volume.Path, schemaPath) || !BuildLastBlockPath(c.Kind(), volume.Path, lastBlockPath) ||
        !BuildDataFolder(c.Kind(), volume.Path, dataFolder))
        return false;
    const uint32_t blockSize = volume.MaxBlobDataSizeBytes;
    const uint64_t footprint = Footprint(blockSize);
    // A block size of 0 gives a footprint of 0, which would be the divisor below.
    if (footprint == 0) return false;
    c.ResetProgress();

    // ---- the block count ----
    uint64_t blocks = 0;
    if (growing_) {
        blocks = DataFolderScan::CountBlocks(dataFolder);
    } else if (volume.Size == 0) {
        blocks = DataFolderScan::CountBlocks(dataFolder);
        // Handed back to the caller through the reference, and also used by FreshHeader as the
        // volume size.
        volume.Size = blocks * footprint;
    } else {
        // A partial block at the end does not count: 1073741824 bytes with 64 MiB blocks hold 15
        // blocks, not 16.
        blocks = volume.Size / footprint;
    }
    const uint32_t count = static_cast<uint32_t>(std::min(blocks, kMaxBlocks));

    const std::wstring volumeText = volume.VolumeId.ToString(1);
    c.Report(kRecoveryKindVolume, kNoBlockNumber, kRecoveryInfo, kEventVerifyBegin,
             FormatW(L"[Corvane] Recovery : [%s] Volume verification begin\n", volumeText.c_str()), volume.Path);
    c.ReportValue(kResultRecoverySteps, uint64_t{count} * 4);

    // ---- the block table ----
    SchemaHeader header;
    std::memset(&header, 0, sizeof header);
    std::vector<SchemaEntry> entries;
    bool rebuildTable = true;
    {
        SchemaFileIo file;
        if (!file.Open(schemaPath, kAccessRead, kShareReadWrite, kOpenExisting)) {
            c.Report(kRecoveryKindTable, kNoBlockNumber, kRecoveryFault, kEventMissing, {}, schemaPath);
            // Probed before anything on the volume is changed: if the table could not be written
            // later, the run gives up here rather than after altering block files.
            if (repair && !CanCreate(schemaPath)) {
                c.Report(kRecoveryKindTable, kNoBlockNumber, kRecoveryFault, kEventMissing,
                         L"[Corvane] Recovery : Can not Create Schema File", schemaPath);
                return false;
            }
            c.StepTo(count);
        } else {
            uint32_t event = 0;
            if (!ReadTable(file, c, header, entries, event)) {
                if (event == kEventDigest)
                    c.Report(kRecoveryKindTable, kNoBlockNumber, kRecoveryFault, kEventDigest,
                             L"[Corvane] Recovery : Schema CRC Error\n", schemaPath);
                else
                    c.Report(kRecoveryKindTable, kNoBlockNumber, kRecoveryFault, kEventBadHeader, {}, schemaPath);
                entries.clear();
                c.StepTo(count);
            } else {
                // Header and digest are good, so the table is kept unless one of the two checks
                // below fails. Both are run even if the first fails, so both findings get
                // reported.
                rebuildTable = false;
                if (!TableBlockCheck::CompareWithDataFiles(c, dataFolder, count, entries)) {
                    c.Report(kRecoveryKindTable, kNoBlockNumber, kRecoveryFault, kEventTableMismatch,
                             L"[Corvane] Schema block Mismatch with Blobfile\n", schemaPath);
                    rebuildTable = true;
                }
                c.StepTo(count);
                if (!TableBlockCheck::CheckOrders(entries)) {
                    c.Report(kRecoveryKindTable, kNoBlockNumber, kRecoveryFault, kEventOrders,
                             L"[Corvane] Schema uOrder Mismatch\n", schemaPath);
                    rebuildTable = true;
                }
            }
        }
    }
    if (rebuildTable) {
        header = FreshHeader(volume, c, count, growing_);
        // Blank entries, one per block; the block loop fills them through BlockReset or
        // BlockRegeneration.
        entries.assign(count, SchemaEntry{});
    } else if (entries.size() < count) {
        // Blocks beyond the table's end are entered (as free blocks until the block loop fills them).
        const size_t from = entries.size();
        // Reached only if CompareWithDataFiles met no valid data header past the table's end, or
        // was stopped before getting there; otherwise the table would be rebuilt. With 10 entries
        // and 12 blocks, entries 10 and 11 are added here. A table longer than count is not
        // shortened.
        entries.resize(count);
        for (size_t i = from; i < count; ++i) {
            entries[i].entrySize = kSchemaEntrySize;
            entries[i].blockId = BlockIdAtIndex(static_cast<uint32_t>(i));
        }
        header.entryCount = count;
        header.folderCount = (count + kFilesPerFolder - 1) / kFilesPerFolder;
    }
    bool tableChanged = false;

    // ---- the last-block file ----
    LastBlockHeader lastHeader;
    std::memset(&lastHeader, 0, sizeof lastHeader);
    bool rebuildLast = true;
    {
        DatabaseFileIo file;
        if (!OpenForReading(file, lastBlockPath)) {
            c.Report(kRecoveryKindLastBlock, kNoBlockNumber, kRecoveryFault, kEventMissing, {}, lastBlockPath);
            if (repair && !CanCreate(lastBlockPath)) return false;
            c.StepTo(2 * count);
        } else if (!ReadAt(file, 0, &lastHeader, kLastBlockHeaderSize) || lastHeader.headerSize != kLastBlockHeaderSize ||
                   lastHeader.version != 1 || lastHeader.storageKind != c.Kind() ||
                   lastHeader.databaseNumber != c.DatabaseNumber()) {
            c.Report(kRecoveryKindLastBlock, kNoBlockNumber, kRecoveryFault, kEventBadHeader, {}, lastBlockPath);
            c.StepTo(2 * count);
        } else {
            // As many records as the file holds whole (R3).
            const int64_t size = file.GetFileSize();
            const uint64_t whole = size > kLastBlockHeaderSize ? (size - kLastBlockHeaderSize) / kLastBlockRecordSize : 0;
            // The smaller of the two counts sizes the buffer, so a damaged recordCount cannot ask
            // for more than the file holds: room for 5 records and a count of 9 give 5.
            std::vector<LastBlockRecord> records(static_cast<size_t>(std::min<uint64_t>(whole, lastHeader.recordCount)));
            if (!records.empty() && !ReadAt(file, kLastBlockHeaderSize, records.data(),
                                            static_cast<uint32_t>(records.size() * kLastBlockRecordSize)))
                records.clear();
            rebuildLast = !LastBlockCheck::Compare(c, dataFolder, count, lastHeader, records, lastBlockPath);
            c.StepTo(2 * count);
        }
    }

    // ---- links around broken data files ----
    if (BlockLinkRepair::Run(c, dataFolder, count)) {
        // A true result overrides the verdicts reached above: both files are rebuilt from scratch,
        // even if they had just passed, and entries read from the old table are dropped.
        rebuildTable = true;
        rebuildLast = true;
        header = FreshHeader(volume, c, count, growing_);
        entries.assign(count, SchemaEntry{});
    }
    c.StepTo(3 * count);
    if (rebuildLast) {
        // The record count can stay 0 here, since LastBlockImage fills it in from the map.
        lastHeader = LastBlockHeader{kLastBlockHeaderSize, 1, c.DatabaseNumber(), c.Kind(), 0, 0};
    }

    // ---- the block loop ----
    if (timelines_ != nullptr) timelines_->ClearVolume(volume.VolumeId);
    LastBlockMap map;
    bool blockRepaired = false;
    // Kept apart from blockRepaired: this one is set in check-only mode too and forces a new
    // last-block file, while blockRepaired is the return value and also covers a header repair.
    bool blockFileFaulty = false;
    uint32_t done = 0;
    // A stop takes effect between blocks. A block for which no paths can be made still counts as
    // done, so it does not keep the run from being complete.
    for (; done < count && !c.StopRequested(); ++done) {
        c.Step();
        BlockPaths paths;
        if (!MakeBlockPaths(dataFolder, done, paths)) continue;
        BlockScan scan;
        scan.dataMissing = !FileSys::IsExistFile(paths.data);
        scan.indexMissing = !FileSys::IsExistFile(paths.index);
        scan.timelineMissing = !FileSys::IsExistFile(paths.timeline);
        if (scan.dataMissing)
            c.Report(kRecoveryKindData, paths.number, kRecoveryFault, kEventMissing, {}, paths.data);
        if (scan.indexMissing)
            c.Report(kRecoveryKindIndex, paths.number, kRecoveryFault, kEventMissing, {}, paths.index);
        if (scan.timelineMissing)
            c.Report(kRecoveryKindTimeline, paths.number, kRecoveryFault, kEventMissing, {}, paths.timeline);
        if (scan.dataMissing)
            scan.dataBad = true;
        else
            BlockFileCheck::Run(c, paths, blockSize, scan);
        if (scan.dataBad || scan.indexBad || scan.timelineBad) blockFileFaulty = true;

        if (repair) {
            SchemaEntry& entry = entries[done];
            if (scan.dataBad) {
                // With the data file bad there is nothing to rebuild the block from, so it is
                // reset, and its table entry changes with it.
                BlockReset::Run(c, paths, blockSize, volume.RecType, entry);
                tableChanged = true;
                blockRepaired = true;
            } else {
                // Called for blocks without faults as well, because it also receives the table
                // entry and the last-block map that the write-back needs. It must see rebuildTable
                // in its final state, which is why the link repair comes before this loop.
                BlockRegeneration::Run(c, paths, scan, blockSize, rebuildTable, entry, map);
                if (scan.indexBad || scan.timelineBad || scan.headerRepair) blockRepaired = true;
                if (scan.headerRepair) tableChanged = true;
            }
        }
        // Loaded after the repair, so a regenerated timeline file is the one that is read.
        if (timelines_ != nullptr) timelines_->LoadBlockTimeline(volume.VolumeId, paths.timeline);
    }
    // A volume without blocks is complete at once (0 == 0), and so is a run whose stop request
    // arrives during the last block. After an earlier stop, entries and map cover only part of the
    // volume and must not be written.
    const bool complete = done == count;

    // ---- writing back (only after a complete block loop: a stopped one leaves both files) ----
    if (repair && complete) {
        // A table that now agrees with the data files no longer carries the mark of an unclean stop.
        if (rebuildTable || tableChanged || header.openForWriting != 0) {
            header.openForWriting = 0;
            std::vector<SchemaEntry*> pointers;
            pointers.reserve(entries.size());
            for (SchemaEntry& e : entries) {
                e.recordType = volume.RecType;
                pointers.push_back(&e);
            }
            // Reorders only the pointers; TableImage below still writes the entries in block
            // order. The vector of entries must not be resized while these pointers are in use.
            RenumberOrders(pointers);
            if (WriteFileReplacing(schemaPath, TableImage(header, entries)))
                c.Report(kRecoveryKindTable, kNoBlockNumber, kRecoveryRepaired, rebuildTable ? kEventRebuilt : kEventRepaired,
                         {}, schemaPath);
            else
                c.Report(kRecoveryKindTable, kNoBlockNumber, kRecoveryFault, kEventMissing,
                         L"[Corvane] Recovery : Can not Create Schema File", schemaPath);
        }
        if (rebuildLast || blockFileFaulty) {
            if (WriteFileReplacing(lastBlockPath, LastBlockImage(lastHeader, map)))
                c.Report(kRecoveryKindLastBlock, kNoBlockNumber, kRecoveryRepaired, rebuildLast ? kEventRebuilt : kEventRepaired,
                         {}, lastBlockPath);
            else
                CVN_LOG(2, L"[Corvane] Recovery : last-block file not written (%s)", lastBlockPath.c_str());
        }
    }

    const std::wstring endText = FormatW(L"[Corvane] Recovery : [%s] Volume verification end\n", volumeText.c_str());
    c.ReportValue(kResultRecoverySteps, 0, endText, volume.Path);
    c.Report(kRecoveryKindVolume, kNoBlockNumber, kRecoveryInfo, kEventVerifyEnd, endText, volume.Path);

    if (timelines_ != nullptr) {
        if (complete)
            timelines_->EndCollectVolume(volume.VolumeId);
        else
            timelines_->ClearVolume(volume.VolumeId);
    }
    // A run that rewrote only the block table or the last-block file still answers false.
    return repair && blockRepaired;
}

// Works in two phases: every table is read and checked first, and only then are orders changed and
// files written. With an empty volume list nothing is written and the answer is true.
bool VolumeVerifier::RenumberAcrossVolumes(const RecoveryContext& context, const std::vector<VolumeInfo>& volumes) {
    struct Table {
        std::wstring path;
        SchemaHeader header{};
        std::vector<SchemaEntry> entries;
    };
    std::vector<Table> tables;
    for (const VolumeInfo& v : volumes) {
        Table t;
        if (!BuildSchemaPath(context.Kind(), v.Path, t.path)) return false;
        SchemaFileIo file;
        if (!file.Open(t.path, kAccessRead, kShareReadWrite, kOpenExisting)) return false;
        uint32_t event = 0;
        if (!ReadTable(file, context, t.header, t.entries, event)) return false;
        tables.push_back(std::move(t));
    }
    std::vector<SchemaEntry*> all;
    for (Table& t : tables)
        for (SchemaEntry& e : t.entries) all.push_back(&e);
    // Volumes are numbered as one sequence per stream: begin times 10 and 30 on one volume and 20
    // on another get the orders 1, 3 and 2.
    RenumberOrders(all);
    bool ok = true;
    // The write stands before && so that one failure does not skip the remaining tables. Tables
    // already written stay renumbered when the result is false.
    for (const Table& t : tables) ok = WriteFileReplacing(t.path, TableImage(t.header, t.entries)) && ok;
    return ok;
}

}  // namespace Drovik::Corvane
