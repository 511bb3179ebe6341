// VolumeFormatter: creates the database of a new volume. The work of the volume service's
// formatting thread for one volume, kept apart from the thread so that it can be measured alone.
//
// Creates, below the volume's directory: Database/<KindGuid> with its Schema and Data folders; in
// the modes with blocks made at formatting (1 and 4) every block's three files at their final
// sizes, with the space reserved on the disk (FileIo::ReserveFileSize; or sparse, see
// SetSparseBlockFiles), in folders of 256 blocks;
// the block table Database.scm (header, one free entry per block, digest trailer); and the empty
// last-block file Database.lbk. Nothing outside the volume's Database folder is created: the
// volume's directory itself must exist. Existing files of the same names are replaced.
//
// Progress goes to the host: 0 at the start, i / n x 90 after block i (truncated), 90 when the
// block table is begun. Cancellation is asked of the host at every folder start (256 blocks) and
// between the phases. A block file or the last-block file that cannot be created is skipped
// (logged at level 3); so is a block table that cannot be created (level 2): the volume then has
// no table.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

// What the formatter asks of the service that runs it.
class VolumeFormatterHost {
public:
    // True when formatting must stop.
    virtual bool IsFormatCancelled() = 0;
    // The new progress in percent.
    virtual void OnFormatProgress(uint32_t percent) = 0;

protected:
    ~VolumeFormatterHost() = default;
};

class VolumeFormatter {
public:
    enum class Result { kFinished, kCancelled };

    // Seconds spent in each phase of the last Format, and what it created.
    struct Timings {
        double folders = 0;
        double blocks = 0;
        double schema = 0;
        double lastBlock = 0;
        uint32_t blocksCreated = 0;  // blocks whose three files were created at their sizes
        uint32_t blocksFailed = 0;   // blocks with a file that could not be created or sized
    };

    // `mode` is the DatabaseMode (it decides whether blocks are made now), `kind` the storage kind.
    VolumeFormatter(uint32_t mode, StorageKind kind, uint32_t databaseNumber, VolumeFormatterHost& host);

    // Formats `volume` (VolumeId, Path, Size, RecType and MaxBlobDataSizeBytes are used).
    // kCancelled when the host asked to stop: the files made so far are left as they are.
    Result Format(const VolumeInfo& volume);

    const Timings& GetTimings() const { return timings_; }

    // Block files are set to their sizes without reserving the space (sparse files where the
    // filesystem allows it), so that benchmarks and tests can format volumes larger than their
    // disk. Off by default: a recording volume has its space reserved at formatting.
    void SetSparseBlockFiles(bool sparse) { sparseBlockFiles_ = sparse; }

    // Blocks of a volume of `size` bytes: size / (M + M/1024 + M/2048) for M = blockSize, taken
    // as 32 bits, in modes 1 and 4; 0 in the other modes or for a block size of 0.
    static uint32_t BlockCount(uint32_t mode, uint64_t size, uint32_t blockSize);
    // True for the modes whose volumes get all their blocks at formatting (1 and 4).
    static bool MakesBlocksAtFormat(uint32_t mode);

private:
    bool CreateFolders(const VolumeInfo& volume);
    // Returns false when cancelled.
    bool CreateBlocks(const VolumeInfo& volume, uint32_t count);
    // Creates one block file (of the given file class) at its final size; false when it could not.
    template <class BlockFileClass>
    bool CreateBlockFile(const std::wstring& path, int64_t size);
    // Returns false when cancelled.
    bool WriteSchema(const VolumeInfo& volume, uint32_t count);
    void WriteLastBlockFile(const VolumeInfo& volume);
    void SetProgress(uint32_t percent);

    const uint32_t mode_;
    const StorageKind kind_;
    const uint32_t databaseNumber_;
    VolumeFormatterHost& host_;
    std::wstring databaseFolder_;
    std::wstring schemaFolder_;
    std::wstring dataFolder_;
    uint32_t progress_ = 0;
    bool sparseBlockFiles_ = false;
    Timings timings_;
};

}  // namespace Drovik::Corvane
