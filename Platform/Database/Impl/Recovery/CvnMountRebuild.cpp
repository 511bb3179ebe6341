/*
 * Checks the block table and last-block file of a volume at its mount and, where writing is
 * allowed, has them rebuilt. Run does the checking, the waiting or the rebuild and fills an
 * Outcome; Admit turns that Outcome into log lines, error notices and the result code. Whether a
 * rebuild worked is decided by a second SchemaCheck, not by what the verifier returns.
 */
#include "Platform/Database/Impl/Recovery/CvnMountRebuild.h"

#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/Impl/Recovery/CvnVolumeVerifier.h"
#include "Platform/Database/Impl/Table/CvnSchemaCheck.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// Notes which of the two files the verification wrote.
class RebuildReports : public RecoveryReporter {
public:
    void Report(uint32_t code, uint64_t /*value*/, const RecoveryRecord& record) override {
        // Progress reports and plain findings pass through here too; only a finished repair sets a
        // flag.
        if (code != kResultRecoveryReport || record.Severity != kRecoveryRepaired) return;
        if (record.FileKind == kRecoveryKindTable) table = true;
        if (record.FileKind == kRecoveryKindLastBlock) lastBlock = true;
    }
    bool table = false;
    bool lastBlock = false;
};

}  // namespace

MountRebuild::Outcome MountRebuild::Run(StorageKind kind, uint32_t databaseNumber, const VolumeInfo& volume,
                                        bool mayWrite) {
    Outcome out;
    static_cast<void>(BuildSchemaPath(kind, volume.Path, out.tablePath));
    static_cast<void>(BuildLastBlockPath(kind, volume.Path, out.lastBlockPath));
    SchemaCheck::Outcome first = SchemaCheck::Run(kind, databaseNumber, volume);
    // A read-only root may meet the files in the middle of a save by the recorder beside it: it
    // looks again a few times before it gives up.
    for (int attempt = 1; !mayWrite && !first.Sound() && attempt < kReadOnlyAttempts; ++attempt) {
        // The check above counts as the first of the 5 attempts, so there are at most 4 pauses,
        // 400 ms in all. The loop ends at the first sound check.
        SleepMs(kReadOnlyPauseMs);
        first = SchemaCheck::Run(kind, databaseNumber, volume);
    }
    if (first.Sound()) {
        out.checkedOut = true;
        return out;
    }
    // The problem of the last failed check stays in the outcome even when the rebuild succeeds, so
    // that Admit can log why it was needed. The code starts as damaged and only the second check
    // changes it.
    out.problem = first.problem;
    out.problemPath = first.path;
    out.code = kResultVolumeDamaged;
    if (!mayWrite) return out;

    RebuildReports reports;
    RecoveryContext context(&reports, databaseNumber, kind, /*checkOnly=*/false);
    VolumeVerifier verifier(context, nullptr);
    // Must be set before Verify, which for this kind has to take the block count from the data
    // folder.
    verifier.SetGrowing(kind == StorageKindOfMode(kDatabaseModeOnDemand));
    // The verifier works on a copy, so the check after it uses the volume exactly as the caller
    // gave it.
    VolumeInfo copy = volume;
    static_cast<void>(verifier.Verify(copy));
    out.tableRebuilt = reports.table;
    out.lastBlockRebuilt = reports.lastBlock;
    if (SchemaCheck::Run(kind, databaseNumber, volume).Sound()) out.code = kResultOk;
    return out;
}

int MountRebuild::Admit(StorageKind kind, uint32_t databaseNumber, const VolumeInfo& volume, bool mayWrite,
                        ErrorHandler* errors) {
    const Outcome out = Run(kind, databaseNumber, volume, mayWrite);
    if (out.checkedOut) return kResultOk;
    CVN_LOG(2, L"the volume %s: %s does not check out (%s).", volume.Path.c_str(), out.problemPath.c_str(),
            out.problem.c_str());
    if (out.code != kResultOk) {
        CVN_LOG(2, mayWrite ? L"the volume %s is not mounted: its block table and last-block file could not be rebuilt from its block files."
                            : L"the volume %s is not mounted: a read-only root does not rebuild its block table and last-block file; a root that may write rebuilds them at its mount.",
                volume.Path.c_str());
        return out.code;
    }
    CVN_LOG(2, L"the volume %s was rebuilt from its block files before it is used (block table %s, last-block file %s).",
            volume.Path.c_str(), out.tableRebuilt ? L"rebuilt" : L"kept", out.lastBlockRebuilt ? L"rebuilt" : L"kept");
    // Also taken when neither file was reported as written, so a volume admitted after a failed
    // first check gives at least one notice. With both files written there are two, one for each
    // path.
    if (out.tableRebuilt || !out.lastBlockRebuilt)
        CVN_REPORT_ERROR(errors, kResultVolumeRebuilt, reinterpret_cast<uint64_t>(&out.tablePath));
    // The context is a pointer into the local outcome, so it is valid only during the call.
    if (out.lastBlockRebuilt)
        CVN_REPORT_ERROR(errors, kResultVolumeRebuilt, reinterpret_cast<uint64_t>(&out.lastBlockPath));
    return kResultOk;
}

}  // namespace Drovik::Corvane
