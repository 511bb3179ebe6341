#include "Platform/Database/Impl/Write/CvnWriteNaming.h"

#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/Impl/Write/CvnWriteFailures.h"
#include "Platform/Database/Impl/Write/CvnWriteNotices.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

int WriteNaming::NameBatch(WriteAccess& access) {
    bool indexFailed = false;
    const int named = access.WriteDataHeaders(indexFailed);
    if (named == kResultWriteFailed) {
        failures_.ReportFileFailure(access, kResultWriteFailed, access.DataPath());
        return named;
    }
    // The .bdt header names the batch; an index header that lags it only hides the batch's
    // index entry from seeks until the block's next header write (for good when the block's
    // files are opened again first: the writer then resumes after the entries it names).
    if (indexFailed) failures_.ReportFileFailure(access, kResultWriteFailed, access.IndexPath());
    return kResultOk;
}

int WriteNaming::FinishBatch(WriteAccess* access) {
    // The header phase of a batch whose data the round's flush made durable.
    if (access == nullptr) return kResultOk;
    const int named = NameBatch(*access);
    if (named == kResultWriteFailed) {
        // The old headers stand (a failed write changes nothing): the batch is written again.
        access->CloseFiles(0);
        return named;
    }
    const bool rangesFailed = !NameRanges(*access);
    if (services_.schemaManager) {
        // The block table and the last-block file are saved after every round's headers, once
        // per volume (SaveNamedTables; flushed when the stream leaves the block and at a clean stop).
        services_.schemaManager->SetLastBlockRecord(access->LastBlock());
        savedTables_.insert(access->Volume());
    }
    NoteNamedEntry(*access);
    // The files stay open for the stream's next batch in this block, which goes on from the
    // headers just written; after a failed range write it reads them from the files again.
    if (rangesFailed || !access->KeepFilesOpen()) access->CloseFiles(0);
    return kResultOk;
}

bool WriteNaming::SettleTimeline(WriteAccess& access) {
    // The headers just written name the block's records: the ranges covering them go to slots no
    // header names yet, one flush makes headers and ranges durable, then the .btl header names
    // the ranges and a last flush makes it durable.
    access.TakeRangeCut();
    access.WriteRangeCut();
    if (access.FlushFiles() != kResultOk) return false;
    (void)NameRanges(access);
    return access.FlushFiles() == kResultOk;
}

bool WriteNaming::NameRanges(WriteAccess& access) {
    // A range that could not be written or named is reported; the records it covers are named.
    const bool failed = access.NameRangeCut() == kResultWriteFailed || access.TakeTimelineFailure();
    if (failed) failures_.ReportFileFailure(access, kResultWriteFailed, access.TimelinePath());
    access.TakeRangeCut();
    notices_.NotifyTimeline(access.Volume(), access.TimelinePath(), 1);
    return !failed;
}

bool WriteNaming::SaveTable(const StreamId& stream, int flush) {
    if (services_.schemaManager == nullptr) return true;
    int code = kResultOk;
    std::wstring path;
    if (services_.schemaManager->SaveStreamSchema(stream, flush, &code, &path)) return true;
    if (!path.empty()) failures_.ReportTableFailure(stream, code, path);
    return false;
}

bool WriteNaming::SaveAssignment(const StreamId& stream) {
    if (services_.schemaManager == nullptr) return true;
    int code = kResultOk;
    std::wstring path;
    if (services_.schemaManager->SaveStreamAssignment(stream, &code, &path)) return true;
    if (!path.empty()) failures_.ReportTableFailure(stream, code, path);
    return false;
}

void WriteNaming::SaveVolumeTables(const std::set<Guid>& volumes) {
    if (services_.schemaManager == nullptr) return;
    for (const Guid& volume : volumes) {
        int code = kResultOk;
        std::wstring path;
        if (!services_.schemaManager->SaveVolumeSchema(volume, 0, &code, &path) && !path.empty())
            failures_.ReportTableFailure(StreamId(), code, path);
    }
}

void WriteNaming::TableFilePaths(const std::set<Guid>& volumes, std::vector<std::wstring>& tables,
                                 std::vector<std::wstring>& lastBlocks) const {
    if (services_.schemaManager == nullptr) return;
    const StorageKind kind =
        StorageKindOfMode(services_.root ? services_.root->GetDatabaseMode() : kDatabaseModePreallocated);
    for (const Guid& volume : volumes) {
        std::wstring volumePath, scm, lbk;
        if (volume.IsNull() || !services_.schemaManager->GetVolumePath(volume, volumePath)) continue;
        if (BuildSchemaPath(kind != 0 ? kind : 1, volumePath, scm)) tables.push_back(scm);
        if (BuildLastBlockPath(kind != 0 ? kind : 1, volumePath, lbk)) lastBlocks.push_back(lbk);
    }
}

std::vector<std::wstring> WriteNaming::TakeSavedTablePaths() {
    std::vector<std::wstring> tables, lastBlocks;
    TableFilePaths(savedTables_, tables, lastBlocks);
    savedTables_.clear();
    tables.insert(tables.end(), lastBlocks.begin(), lastBlocks.end());
    return tables;
}

void WriteNaming::NoteNamedEntry(const WriteAccess& access) {
    NamedEntry named;
    named.volume = access.Volume();
    if (services_.schemaManager == nullptr || named.volume.IsNull() ||
        !services_.schemaManager->GetBlockEntry(named.volume, access.CurrentBlockId(), named.entry)) {
        namedEntries_.erase(access.Stream());
        return;
    }
    namedEntries_[access.Stream()] = named;
}

void WriteNaming::ForgetUnnamedEntry(const WriteAccess& access) {
    auto it = namedEntries_.find(access.Stream());
    if (it == namedEntries_.end() || services_.schemaManager == nullptr) return;
    if (it->second.volume != access.Volume() || it->second.entry.blockId != access.CurrentBlockId()) return;
    if (!services_.schemaManager->RestoreBlockEntry(it->second.volume, it->second.entry))
        CVN_LOG(2, L"the block table still counts a batch that was not named: its entry could not be put back. "
                   L"(StreamId=%s/%d, BlockId=%u)",
                GuidText(access.Stream()).c_str(), static_cast<int>(access.Stream().channel), access.CurrentBlockId());
}

}  // namespace Drovik::Corvane
