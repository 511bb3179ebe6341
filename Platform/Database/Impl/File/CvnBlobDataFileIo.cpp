/*
 * Reads a record's header and then its Section1 descriptors from the current file position,
 * checking counts and sizes before reporting success. The descriptor array is reused from record
 * to record, so each read overwrites the descriptors of the one before.
 */
#include "Platform/Database/Impl/File/CvnBlobDataFileIo.h"

#include <cstring>
#include <new>

#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

BlobDataFileIo::BlobDataFileIo() { std::memset(&record_, 0, sizeof record_); }

BlobDataFileIo::~BlobDataFileIo() {
    FreeSubEntries();
    Close();
}

void BlobDataFileIo::FreeSubEntries() {
    delete[] subEntries_;
    subEntries_ = nullptr;
    subEntryCount_ = 0;
}

int BlobDataFileIo::ReadRecordHeader() {
    if (Read(&record_, kRecordHeaderSize) != kRecordHeaderSize) return kResultShortFile;
    // On failure record_ already holds the new bytes, while afterRecordHeader_ still has the
    // position of the last good header.
    if (record_.headerSize != kRecordHeaderSize || record_.section1Count > kMaxSection1Count ||
        record_.section2Count > kMaxSection2Count)
        return kResultBadHeader;
    afterRecordHeader_ = Tell();
    return kResultOk;
}

int BlobDataFileIo::ReadSubEntries(uint32_t count) {
    // Zeroed first, so every early return leaves no entries to use, even if the array was partly
    // filled.
    subEntryCount_ = 0;
    if (count == 0) return kResultOk;
    if (count > kMaxSection1Count) return kResultBadHeader;
    // One array of the largest count the format allows, kept for the next records.
    if (subEntries_ == nullptr) {
        subEntries_ = new (std::nothrow) Section1Descriptor[kMaxSection1Count];
        if (subEntries_ == nullptr) return kResultNoMemory;
    }
    // Three descriptors of 61 bytes make 183.
    const uint32_t bytes = count * kSection1DescriptorSize;
    if (Read(subEntries_, bytes) != bytes) return kResultShortFile;
    if (subEntries_[0].size != kSection1DescriptorSize) return kResultBadHeader;
    subEntryCount_ = count;
    return kResultOk;
}

}  // namespace Drovik::Corvane
