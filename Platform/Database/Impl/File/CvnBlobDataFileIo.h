// The .bdt data file of a block: BlockFileIo plus the header of the record last read and that
// record's Section1 descriptors (the sub-entries).
//
// Result codes: kResultOk, kResultShortFile (1503), kResultBadHeader (1507), kResultNoMemory (102).
#pragma once

#include <cstdint>

#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"

namespace Drovik::Corvane {

class BlobDataFileIo : public BlockFileIo {
public:
    BlobDataFileIo();
    // Frees the sub-entries, then closes the file.
    ~BlobDataFileIo() override;

    uint32_t FileType() const override { return kFileTypeData; }

    // Reads 77 bytes at the current position into the record header. kResultShortFile when fewer
    // came; kResultBadHeader unless size is 77, Section1 count <= 10 and Section2 count <= 50. On
    // kResultOk, PositionAfterRecordHeader() is the file position just after the header.
    [[nodiscard]] int ReadRecordHeader();
    RecordHeader& GetRecordHeader() { return record_; }
    const RecordHeader& GetRecordHeader() const { return record_; }
    // File position after the last record header read; -1 before the first successful read.
    int64_t PositionAfterRecordHeader() const { return afterRecordHeader_; }

    // Reads `count` Section1 descriptors (count x 61 bytes) at the current position into the
    // sub-entry array. count 0 reads nothing and gives kResultOk. kResultBadHeader for a count over
    // 10 (nothing read) or when the first descriptor's size is not 61; kResultShortFile when fewer
    // bytes came; kResultNoMemory when the array cannot be had. On failure SubEntryCount() is 0.
    [[nodiscard]] int ReadSubEntries(uint32_t count);
    const Section1Descriptor* SubEntries() const { return subEntries_; }
    uint32_t SubEntryCount() const { return subEntryCount_; }

private:
    void FreeSubEntries();

    RecordHeader record_;
    int64_t afterRecordHeader_ = -1;
    Section1Descriptor* subEntries_ = nullptr;  // owned, kMaxSection1Count slots once allocated
    uint32_t subEntryCount_ = 0;
};

}  // namespace Drovik::Corvane
