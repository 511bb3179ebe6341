/*
 * Lays a volume's database out on disk in a fixed sequence: folders, block files, block table,
 * last-block file. Format drives the phases, and each one leaves state for the next: CreateFolders
 * fills the folder paths that CreateBlocks uses, and the block count worked out once in Format
 * sizes both the block files and the table. A false from CreateBlocks or WriteSchema means
 * cancelled; disk failures are logged and the work goes on, so kFinished does not prove that every
 * file exists. The members are reset per run and have no lock, so one object formats one volume at
 * a time.
 */
#include "Platform/Database/Impl/Volume/CvnVolumeFormatter.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/File/CvnBlobDataFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/File/CvnLastBlockFileIo.h"
#include "Platform/Database/Impl/File/CvnSchemaFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"

namespace Drovik::Corvane {

namespace {

// Progress points spent on the block files; the rest belongs to the block table and the end.
constexpr uint32_t kBlockProgress = 90;
// A BlockId holds 16 bits of folder number: more blocks cannot be named.
constexpr uint64_t kMaxBlocks = uint64_t{0x10000} * kFilesPerFolder;

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a long format does not distort the
// timings.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// The host is kept by reference and is called throughout Format, so it must outlive the formatter.
VolumeFormatter::VolumeFormatter(uint32_t mode, StorageKind kind, uint32_t databaseNumber, VolumeFormatterHost& host)
    : mode_(mode), kind_(kind), databaseNumber_(databaseNumber), host_(host) {}

bool VolumeFormatter::MakesBlocksAtFormat(uint32_t mode) {
    return mode == kDatabaseModePreallocated || mode == kDatabaseModePreallocatedReserved;
}

// The divisor is the space one block takes in its three files: data M, index M/1024 and timeline
// M/2048, the same shares that CreateBlocks reserves. For M = 1048576 that is 1048576 + 1024 + 512
// = 1050112 bytes, so a volume of 1 GiB gets 1073741824 / 1050112 = 1022 blocks. The sum is made
// in 64 bits because a block size near 4 GiB would overflow 32.
uint32_t VolumeFormatter::BlockCount(uint32_t mode, uint64_t size, uint32_t blockSize) {
    if (!MakesBlocksAtFormat(mode) || blockSize == 0) return 0;
    const uint64_t perBlock = uint64_t{blockSize} + blockSize / 1024 + blockSize / 2048;
    const uint32_t count = static_cast<uint32_t>(size / perBlock);
    return count > kMaxBlocks ? static_cast<uint32_t>(kMaxBlocks) : count;
}

// Each phase's time is stored before its result is looked at, so the timings also cover a phase
// that was cancelled.
VolumeFormatter::Result VolumeFormatter::Format(const VolumeInfo& volume) {
    timings_ = Timings();
    if (host_.IsFormatCancelled()) return Result::kCancelled;
    // The 0 is reported directly, since SetProgress drops a value equal to progress_ and a new
    // formatter already stands at 0.
    progress_ = 0;
    host_.OnFormatProgress(0);

    Clock::time_point start = Clock::now();
    // The result is not needed here: a missing data folder shows as an empty dataFolder_, and the
    // later files report their own failure to open.
    CreateFolders(volume);
    timings_.folders = SecondsSince(start);

    const uint32_t count = BlockCount(mode_, volume.Size, volume.MaxBlobDataSizeBytes);
    start = Clock::now();
    const bool blocksDone = CreateBlocks(volume, count);
    timings_.blocks = SecondsSince(start);
    // The host is asked again because CreateBlocks asks only at the start of a folder; a stop
    // during the last folder would otherwise go unseen until the table is written.
    if (!blocksDone || host_.IsFormatCancelled()) return Result::kCancelled;

    SetProgress(kBlockProgress);
    start = Clock::now();
    const bool schemaDone = WriteSchema(volume, count);
    timings_.schema = SecondsSince(start);
    if (!schemaDone || host_.IsFormatCancelled()) return Result::kCancelled;

    start = Clock::now();
    WriteLastBlockFile(volume);
    timings_.lastBlock = SecondsSince(start);
    return Result::kFinished;
}

// Reports changes only. With many blocks, long runs of them fall on the same percent, and the host
// is called once for each run.
void VolumeFormatter::SetProgress(uint32_t percent) {
    if (percent == progress_) return;
    progress_ = percent;
    host_.OnFormatProgress(percent);
}

// One level at a time below the volume's directory, so that a volume directory that went away is
// not created again.
bool VolumeFormatter::CreateFolders(const VolumeInfo& volume) {
    std::wstring root;
    if (!BuildDatabaseRoot(volume.Path, root) || !BuildDatabaseFolder(kind_, volume.Path, databaseFolder_) ||
        !BuildSchemaFolder(kind_, volume.Path, schemaFolder_) || !BuildDataFolder(kind_, volume.Path, dataFolder_)) {
        // All three paths are cleared together, so that a path left from an earlier Format cannot
        // be used for this volume.
        databaseFolder_.clear();
        schemaFolder_.clear();
        dataFolder_.clear();
        return false;
    }
    bool ok = true;
    // Parents come before children. The first failure ends the loop; dataFolder_ then stays set
    // only if that folder already exists, for example from an earlier format.
    for (const std::wstring* folder : {&root, &databaseFolder_, &schemaFolder_, &dataFolder_}) {
        if (!FileSys::IsDirectory(*folder) && !FileSys::CreateDir(*folder)) {
            CVN_LOG(2, L"cannot create the folder %s.", folder->c_str());
            ok = false;
            break;
        }
    }
    // Without the data folder no block file can be created: skip them rather than spend three
    // open attempts on each.
    if (!ok && !FileSys::IsDirectory(dataFolder_)) dataFolder_.clear();
    return ok;
}

// The file is created anew and opened without sharing. One that opens but cannot be sized is
// closed and stays on the disk; the false return makes its block count as failed.
template <class BlockFileClass>
bool VolumeFormatter::CreateBlockFile(const std::wstring& path, int64_t size) {
    BlockFileClass file;
    if (!file.Open(path, kAccessWrite, kShareNone, kCreateAlways)) {
        CVN_LOG(3, L"cannot create the block file %s.", path.c_str());
        return false;
    }
    const bool sized = (sparseBlockFiles_ ? file.SetSparseFileSize(size) : file.ReserveFileSize(size)) != 0;
    file.Close();
    if (!sized) CVN_LOG(3, L"cannot reserve %I64d bytes for the block file %s.", size, path.c_str());
    return sized;
}

bool VolumeFormatter::CreateBlocks(const VolumeInfo& volume, uint32_t count) {
    if (count == 0) return true;
    // Without a data folder neither block counter moves, and the format still goes on to the table
    // unless the host has cancelled.
    if (dataFolder_.empty()) return !host_.IsFormatCancelled();
    const int64_t dataSize = volume.MaxBlobDataSizeBytes;
    const int64_t indexSize = dataSize >> 10;
    const int64_t timelineSize = dataSize >> 11;
    std::wstring path;
    for (uint32_t i = 0; i < count; ++i) {
        // Blocks are numbered through the folders: with 256 files per folder, block 600 is file 88
        // of folder 2. WriteSchema derives its ids in the same way, and the two must stay in step
        // for the table to name these files.
        const BlockId blockId = MakeBlockId(i / kFilesPerFolder, i % kFilesPerFolder);
        if (i % kFilesPerFolder == 0) {
            if (host_.IsFormatCancelled()) return false;
            // A folder that cannot be made does not end the loop; the files meant for it fail one
            // by one and are counted below.
            if (BuildBlockFolderPath(dataFolder_, blockId, path) && !FileSys::IsDirectory(path) &&
                !FileSys::CreateDir(path))
                CVN_LOG(3, L"cannot create the block folder %s.", path.c_str());
        }
        // The &= does not short-circuit, so the remaining files of a block are still tried after
        // one has failed.
        bool made = true;
        if (BuildBlobIndexFilePath(dataFolder_, blockId, path)) made &= CreateBlockFile<BlobIndexFileIo>(path, indexSize);
        if (BuildBlobDataFilePath(dataFolder_, blockId, path)) made &= CreateBlockFile<BlobDataFileIo>(path, dataSize);
        if (BuildBlobTimelineFilePath(dataFolder_, blockId, path))
            made &= CreateBlockFile<BlobTimelineFileIo>(path, timelineSize);
        if (made) ++timings_.blocksCreated;
        else ++timings_.blocksFailed;
        // The division is done in double, as i / count in integers would be 0 throughout. With
        // 1000 blocks, block 500 gives 45 and the last one 89, so the 90 set by Format is still a
        // step up.
        SetProgress(static_cast<uint32_t>(static_cast<double>(i) / count * kBlockProgress));
    }
    return true;
}

// A failure to create or write the table is logged and returns true, because false is reserved for
// cancellation.
bool VolumeFormatter::WriteSchema(const VolumeInfo& volume, uint32_t count) {
    std::wstring path;
    if (!BuildSchemaPath(kind_, volume.Path, path)) return true;
    SchemaFileIo file;
    if (!file.Open(path, kAccessReadWrite, kShareNone, kCreateAlways)) {
        CVN_LOG(2, L"cannot create the block table %s.", path.c_str());
        return true;
    }

    SchemaHeader header;
    // Zeroing the whole struct first gives the fields not set below a defined value in the file.
    std::memset(&header, 0, sizeof header);
    header.headerSize = kSchemaHeaderSize;
    header.version = kSchemaVersion;
    header.databaseNumber = databaseNumber_;
    header.storageKind = kind_;
    volume.VolumeId.ToBytes(header.volumeId);
    header.volumeState = kVolumeStateMounted;
    header.openForWriting = 0;
    header.volumeSize = volume.Size;
    header.recordType = volume.RecType;
    header.entryCount = count;
    header.filesPerFolder = MakesBlocksAtFormat(mode_) ? kFilesPerFolder : 0;
    // Rounded up, so a partly filled folder counts: 600 blocks need (600 + 255) / 256 = 3 folders,
    // and 0 blocks need none.
    header.folderCount = (count + kFilesPerFolder - 1) / kFilesPerFolder;
    header.blockSizeMiB = static_cast<uint8_t>(volume.MaxBlobDataSizeBytes / 1048576u);
    if (file.Write(&header, kSchemaHeaderSize) != kSchemaHeaderSize) {
        CVN_LOG(2, L"cannot write the block table %s.", path.c_str());
        return true;
    }

    // One write per folder of entries.
    std::vector<uint8_t> chunk(size_t{kFilesPerFolder} * kSchemaEntrySize);
    // One entry serves as the template for all blocks; only its blockId changes from copy to copy.
    SchemaEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.entrySize = kSchemaEntrySize;
    entry.recordType = volume.RecType;
    for (uint32_t i = 0; i < count;) {
        if (host_.IsFormatCancelled()) return false;
        // The last folder may be short: 600 blocks are written as 256, 256 and 88 entries. With a
        // count of 0 the loop is skipped and the digest follows the header directly.
        const uint32_t inFolder = count - i < kFilesPerFolder ? count - i : kFilesPerFolder;
        for (uint32_t k = 0; k < inFolder; ++k) {
            entry.blockId = MakeBlockId((i + k) / kFilesPerFolder, (i + k) % kFilesPerFolder);
            std::memcpy(chunk.data() + size_t{k} * kSchemaEntrySize, &entry, kSchemaEntrySize);
        }
        const uint32_t bytes = inFolder * kSchemaEntrySize;
        if (file.Write(chunk.data(), bytes) != bytes) {
            CVN_LOG(2, L"cannot write the block table %s.", path.c_str());
            return true;
        }
        i += inFolder;
    }

    if (!WriteDigest(file, header, CreateCrypto(kCryptoDigest)))
        CVN_LOG(2, L"cannot write the digest of the block table %s.", path.c_str());
    file.SetEndOfFile();
    file.Flush();
    file.Close();
    return true;
}

// Writes a header with a record count of 0 and nothing after it. Failures are only logged, so they
// do not change the result of Format.
void VolumeFormatter::WriteLastBlockFile(const VolumeInfo& volume) {
    std::wstring path;
    if (!BuildLastBlockPath(kind_, volume.Path, path)) return;
    LastBlockFileIo file;
    if (!file.Open(path, kAccessWrite, kShareNone, kCreateAlways)) {
        CVN_LOG(3, L"cannot create the last-block file %s.", path.c_str());
        return;
    }
    LastBlockHeader header;
    std::memset(&header, 0, sizeof header);
    header.headerSize = kLastBlockHeaderSize;
    header.version = 1;
    header.databaseNumber = databaseNumber_;
    header.storageKind = kind_;
    header.recordCount = 0;
    header.reserved20 = 0;
    if (file.Write(&header, kLastBlockHeaderSize) != kLastBlockHeaderSize)
        CVN_LOG(3, L"cannot write the last-block file %s.", path.c_str());
    file.SetEndOfFile();
    file.Flush();
    file.Close();
}

}  // namespace Drovik::Corvane
