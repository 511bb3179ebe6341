// Base of the three block files (.bdt, .bdx, .btl): a DatabaseFileIo holding the in-memory copy of
// the file's 89-byte BlockFileHeader. Never instantiated by itself; each subclass names its file type.
//
// Result codes: kResultOk, kResultShortFile (1503: fewer than 89 bytes), kResultBadHeader (1507:
// header fails the validity tests), kResultWriteFailed (1504: header not written completely).
#pragma once

#include <cstdint>

#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class BlockFileIo : public DatabaseFileIo {
public:
    ~BlockFileIo() override = default;

    // kFileTypeData, kFileTypeIndex or kFileTypeTimeline.
    virtual uint32_t FileType() const = 0;

    // The in-memory header (what ReadHeader read, InitHeader built, or the caller changed).
    BlockFileHeader& Header() { return header_; }
    const BlockFileHeader& Header() const { return header_; }

    // Fills a fresh header (size 89, version 1, databaseNumber, null stream, blockId, FileType(),
    // previous/next block all ones, first/last entry -1, times, reserved and state 0), seeks to the
    // start and writes it. kResultOk or kResultWriteFailed. The file must be open for writing.
    [[nodiscard]] int InitHeader(uint32_t databaseNumber, BlockId blockId);

    // Seeks to the start and reads 89 bytes into the in-memory header. kResultShortFile when fewer
    // came (the in-memory header is then unchanged); kResultBadHeader when IsHeaderBad (the bad
    // header stays in memory for inspection); else kResultOk.
    [[nodiscard]] int ReadHeader();

    // True when the in-memory header is not valid. Valid: the null stream (a never-written
    // block, whatever the other fields), or size 89, first entry >= 0, last entry >= first.
    [[nodiscard]] bool IsHeaderBad() const { return IsHeaderBad(header_); }
    [[nodiscard]] static bool IsHeaderBad(const BlockFileHeader& header);
    // A header never written: the null stream (whatever its other fields hold).
    [[nodiscard]] static bool IsNeverWritten(const BlockFileHeader& header);

    // Seeks to the start and writes the in-memory header. kResultOk or kResultWriteFailed.
    [[nodiscard]] int WriteHeader();

    // Fills `header` as InitHeader does, without touching any file.
    static void MakeFreshHeader(BlockFileHeader& header, uint32_t databaseNumber, BlockId blockId, uint32_t fileType);

protected:
    BlockFileIo();

private:
    BlockFileHeader header_;
};

}  // namespace Drovik::Corvane
