#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsQueryExecutor.h"

#include "Platform/Bases/FileIo.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {
constexpr const char* kSource = "Platform/Database/Impl/StatisticsQueryExecutor/CvnStatisticsQueryExecutor.cpp";

// A well-formed header that names no entry yet.
bool NamesNoRangeYet(const BlockFileHeader& header) {
    return header.headerSize == kBlockFileHeaderSize && header.firstEntry == kNoOffset && header.lastEntry == kNoOffset;
}
}  // namespace

StatisticsQueryExecutor::StatisticsQueryExecutor(RootServices* root, ErrorHandler* errorHandler)
    : root_(root), errorHandler_(errorHandler) {}

StatisticsQueryExecutor::~StatisticsQueryExecutor() = default;

SchemaManager* StatisticsQueryExecutor::Schemas() const { return root_ != nullptr ? root_->GetSchemaManager() : nullptr; }

TimelineManager* StatisticsQueryExecutor::Timelines() const {
    return root_ != nullptr ? root_->GetTimelineManager() : nullptr;
}

StorageKind StatisticsQueryExecutor::Kind() const {
    return root_ != nullptr ? StorageKindOfMode(root_->GetDatabaseMode()) : 0;
}

bool StatisticsQueryExecutor::TimelinePathOf(const VolumeInfo& volume, BlockId blockId, std::wstring& out) const {
    std::wstring dataFolder;
    return BuildDataFolder(Kind(), volume.Path, dataFolder) && BuildBlobTimelineFilePath(dataFolder, blockId, out);
}

void StatisticsQueryExecutor::ReportFileError(uint32_t code, const std::wstring& path, int line) const {
    if (errorHandler_ != nullptr) errorHandler_->ReportFileError(kSource, line, code, reinterpret_cast<uint64_t>(&path));
}

std::shared_ptr<ArchiveReader> StatisticsQueryExecutor::Archive() const {
    return root_ != nullptr ? root_->GetArchiveReader() : nullptr;
}

void StatisticsQueryExecutor::ReadBlockRecords(const std::wstring& path, RecordCheck check,
                                              std::vector<TimelineEntry>& out) const {
    out.clear();
    BlobTimelineFileIo file;
    if (!file.Open(path, kAccessRead, kShareReadWrite, kOpenExisting)) {
        ReportFileError(kResultOpenFailed, path, __LINE__);
        return;
    }
    // A short header (1503) or one failing the validity tests (1507); a never-written block's
    // header (null stream) is accepted and names no records, and so is the header of a block
    // whose stream has no range named yet (first and last entry both -1: its first batch is
    // still being written), as playback reads it.
    int rc = file.ReadHeader();
    if (rc == kResultBadHeader && NamesNoRangeYet(file.Header())) return;
    if (rc != kResultOk) {
        ReportFileError(static_cast<uint32_t>(rc), path, __LINE__);
        return;
    }
    rc = file.ReadEntries();
    if (rc != kResultOk) {
        ReportFileError(static_cast<uint32_t>(rc), path, __LINE__);
        return;
    }
    const uint32_t count = file.EntryCount();
    try {
        out.reserve(count);
    } catch (const std::bad_alloc&) {
        ReportFileError(kResultNoMemory, path, __LINE__);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const TimelineEntry entry = file.Entry(i);
        bool valid = entry.size == kTimelineEntrySize;
        if (check == RecordCheck::kTimeline) valid = valid && entry.begin >= 0 && entry.end >= 0 && entry.begin <= entry.end;
        if (!valid) {
            ReportFileError(kResultDataMismatch, path, __LINE__);
            return;
        }
        out.push_back(entry);
    }
}

}  // namespace Drovik::Corvane
