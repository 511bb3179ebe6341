/*
 * Turns findings and progress of a verification into calls on one reporter. Step and StepTo change
 * the counter and report it through ReportValue. Without a reporter nothing is sent, but the
 * progress still counts. No lock is taken, so the counter belongs to the thread that runs the
 * verification.
 */
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"

#include <utility>

#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

// The reporter is kept as a plain pointer and must outlive the context. An empty stopRequested
// means that no stop is ever requested.
RecoveryContext::RecoveryContext(RecoveryReporter* reporter, uint32_t databaseNumber, StorageKind kind,
                                 bool checkOnly, std::function<bool()> stopRequested)
    : reporter_(reporter),
      databaseNumber_(databaseNumber),
      kind_(kind),
      checkOnly_(checkOnly),
      stopRequested_(std::move(stopRequested)) {}

void RecoveryContext::Report(uint32_t fileKind, uint32_t blockNumber, uint32_t severity, uint32_t event,
                             const std::wstring& message, const std::wstring& path) const {
    if (reporter_ == nullptr) return;
    RecoveryRecord record;
    record.FileKind = fileKind;
    record.BlockNumber = blockNumber;
    record.Severity = severity;
    record.Event = event;
    record.Message = message;
    record.Path = path;
    reporter_->Report(kResultRecoveryReport, 0, record);
}

void RecoveryContext::ReportValue(uint32_t code, uint64_t value, const std::wstring& message,
                                  const std::wstring& path) const {
    if (reporter_ == nullptr) return;
    RecoveryRecord record;
    record.FileKind = kRecoveryKindVolume;
    record.BlockNumber = kNoBlockNumber;
    record.Severity = kRecoveryInfo;
    record.Event = 0;
    record.Message = message;
    record.Path = path;
    reporter_->Report(code, value, record);
}

void RecoveryContext::Step() {
    // The value reported is the count after the step: from 7 steps done it reports 8.
    ++progress_;
    ReportValue(kResultRecoveryProgress, static_cast<uint64_t>(progress_));
}

void RecoveryContext::StepTo(int32_t steps) {
    // A jump to the present position is not reported, so a receiver sees no repeated value from
    // it.
    if (steps == progress_) return;
    progress_ = steps;
    ReportValue(kResultRecoveryProgress, static_cast<uint64_t>(progress_));
}

}  // namespace Drovik::Corvane
