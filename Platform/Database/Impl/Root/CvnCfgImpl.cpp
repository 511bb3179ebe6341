/*
 * Gives a client access to settings that live in the root. The getters copy a value out; the
 * setters first apply the limits of the database mode, where there are any, and then let the root
 * store the value and tell the observer. No setting is kept here, so several of these objects show
 * the same values. The root is called without a null check, even from the destructor, so it must
 * outlive the object.
 */
#include "Platform/Database/Impl/Root/CvnCfgImpl.h"

#include "Platform/Bases/FileEnv.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {
// Modes in which the clock-change mode, the retention time and slot 14 cannot be set: the
// on-demand store and both read-only modes.
bool IsMode3Or5(uint32_t mode) { return mode == kDatabaseModeOnDemand || IsReadOnlyMode(mode); }
}  // namespace

CfgImpl::CfgImpl(RootServices* root, ErrorHandler* errorHandler) : root_(root), errorHandler_(errorHandler) {}

CfgImpl::~CfgImpl() { root_->OnChildDestroyed(this); }

// A null `out` is accepted and still gives success; the other getters behave alike.
int CfgImpl::GetOptions(uint64_t* out) {
    const uint64_t value = root_->GetOptions();
    if (out) *out = value;
    return kResultOk;
}

int CfgImpl::GetOverwriteMode(uint32_t* out) {
    const uint32_t value = root_->GetOverwriteMode();
    if (out) *out = value;
    return kResultOk;
}

int CfgImpl::GetTimeSyncMode(uint32_t* out) {
    const uint32_t value = root_->GetTimeSyncMode();
    if (out) *out = value;
    return kResultOk;
}

int CfgImpl::GetRetentionTime(uint64_t* out) {
    const uint64_t value = root_->GetRetentionTime();
    if (out) *out = value;
    return kResultOk;
}

// Has no mode check, so the options can be set on a read-only root too.
int CfgImpl::SetOptions(uint64_t value) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    root_->SetOptionsValue(value);
    return kResultOk;
}

int CfgImpl::SetOverwriteMode(uint32_t value) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    const uint32_t mode = root_->GetDatabaseMode();
    if (IsReadOnlyMode(mode)) return kResultNotPermitted;
    // Read-only modes were refused above whatever the value; here 2 passes and 1 does not.
    if (mode == kDatabaseModeOnDemand && value != 2) return kResultNotPermitted;
    root_->ChangeOverwriteMode(value);
    return kResultOk;
}

int CfgImpl::SetTimeSyncMode(uint32_t value) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (IsMode3Or5(root_->GetDatabaseMode())) return kResultNotPermitted;
    // Setting the value already in force also returns success, but the root then tells the
    // observer nothing.
    root_->ChangeTimeSyncMode(value);
    return kResultOk;
}

int CfgImpl::SetRetentionTime(uint64_t value) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (IsMode3Or5(root_->GetDatabaseMode())) return kResultNotPermitted;
    // A new non-zero value makes the root create its retention object if it is initialised and has
    // none; 0 is stored without deleting an existing one.
    root_->SetRetentionTime(value);
    return kResultOk;
}

int CfgImpl::SetTimelineSwitch(uint32_t value) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    root_->SetTimelineSwitch(value);
    return kResultOk;
}

int CfgImpl::Reserved14() { return IsMode3Or5(root_->GetDatabaseMode()) ? kResultNotPermitted : kResultNotImplemented; }

int CfgImpl::Reserved15() { return kResultNotImplemented; }

int CfgImpl::Reserved16() { return kResultNotImplemented; }

}  // namespace Drovik::Corvane
