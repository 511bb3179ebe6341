/*
 * Runs a volume verification on a thread of its own and passes its reports to the observer. Verify
 * takes hold of the mount, checks the database mode, marks the run as running and starts the
 * thread; OnThreadEntry copies the settings, picks the volumes, verifies them one after another,
 * renumbers after repairs and sets the final state. The lock guards target, volume list,
 * check-only flag and state, and is not held while volumes are verified. The observer pointer is
 * read without it, so it has to be set before a run starts.
 */
#include "Platform/Database/Impl/Recovery/CvnRecoveryImpl.h"

#include <new>
#include <utility>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/Impl/Recovery/CvnVolumeVerifier.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Volume/CvnMountImpl.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

RecoveryImpl::RecoveryImpl(RootServices* root, ErrorHandler* errorHandler) : root_(root), errorHandler_(errorHandler) {}

RecoveryImpl::~RecoveryImpl() {
    // The run works on members of this object: it must have ended before any of them goes.
    StopThread(kInfinite, 1);
    // Released only after the thread has ended, because the run reads its volumes through the
    // mount.
    if (mount_ != nullptr) {
        mount_->Release();
        mount_ = nullptr;
    }
    if (root_ != nullptr) root_->OnChildDestroyed(static_cast<Recovery*>(this));
}

// ---- Recovery -------------------------------------------------------------------------------------

int RecoveryImpl::VerifyVolume(const Guid& volumeId) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    {
        CsLocker hold(lock_);
        target_ = volumeId;
    }
    const int result = Verify();
    // After a failed start the target is cleared, or a later plain Verify would be confined to
    // this volume. After a successful one it must stay, since the new thread may not have copied
    // it yet.
    if (result != kResultOk && result != kResultBusy) {
        CsLocker hold(lock_);
        target_ = Guid();
    }
    return result;
}

int RecoveryImpl::Verify() {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (IsThreadRunning()) return kResultBusy;
    // OnThreadEntry uses the mount without testing it, so no run may start unless this succeeds.
    if (!MountImpl::HoldRootMount(root_, lock_, mount_)) return kResultFailed;
    if (OnStartService() != 0) return kResultFailed;
    // A client that waits for the run to finish must not read the previous run's result: the new
    // run counts as running from the moment Verify answers 0, before its thread is scheduled.
    uint32_t before = 0;
    {
        CsLocker hold(lock_);
        before = state_;
        state_ = 1;
    }
    if (OnResumeService() != 0) {
        // No thread was started, so nothing else would end state 1; a waiting client would wait
        // forever.
        SetState(before);
        return kResultFailed;
    }
    return kResultOk;
}

int RecoveryImpl::Stop() {
    OnStopService();
    return kResultOk;
}

int RecoveryImpl::AddVolume(const VolumeInfo& volume) {
    // A failed allocation becomes a result code, and the list stays as it was.
    try {
        CsLocker hold(lock_);
        volumes_.push_back(volume);
    } catch (const std::bad_alloc&) {
        return kResultNoMemory;
    }
    return kResultOk;
}

int RecoveryImpl::ClearVolumes() {
    CsLocker hold(lock_);
    volumes_.clear();
    return kResultOk;
}

void RecoveryImpl::SetCheckOnly(uint32_t checkOnly) {
    CsLocker hold(lock_);
    // The run copies this flag once at its start, so a change made later applies to the next run.
    checkOnly_ = checkOnly;
}

uint32_t RecoveryImpl::GetState() {
    CsLocker hold(lock_);
    return state_;
}

void RecoveryImpl::SetObserver(RecoveryImplObserver* observer) { observer_ = observer; }

// ---- RawService hooks -----------------------------------------------------------------------------

bool RecoveryImpl::IsModeServed() const {
    return root_ != nullptr && root_->GetDatabaseMode() == kDatabaseModePreallocated;
}

int RecoveryImpl::OnStartService() { return IsModeServed() ? 0 : kResultNotPermitted; }

int RecoveryImpl::OnResumeService() {
    if (!IsModeServed()) return kResultNotPermitted;
    return StartThread(0) ? 0 : kResultFailed;
}

void RecoveryImpl::OnStopService() {
    // The thread is stopped before the lock is taken, because the run needs the same lock to
    // finish. Target and list are emptied afterwards, so volumes have to be added again before
    // another run over the list.
    if (IsThreadRunning()) StopThread(1000, 1);
    CsLocker hold(lock_);
    target_ = Guid();
    volumes_.clear();
}

// ---- the run --------------------------------------------------------------------------------------

void RecoveryImpl::SetState(uint32_t state) {
    CsLocker hold(lock_);
    state_ = state;
}

void RecoveryImpl::Report(uint32_t code, uint64_t value, const RecoveryRecord& record) {
    // Called on the run's thread and without the lock, so an observer may ask for the state from
    // here, but the verification waits until it returns.
    if (observer_ != nullptr) observer_->OnRecoveryEvent(code, value, record);
}

void RecoveryImpl::ReloadMountedVolume(const VolumeInfo& volume) {
    SchemaManager* schemas = root_->GetSchemaManager();
    if (schemas == nullptr) return;
    // Also a table that could not be loaded at the mount (a torn one) is loaded now.
    CsLocker hold(schemas->GetLock());
    // The table in memory is the one the repair replaced: saving it would write its entries over the
    // repaired file.
    if (schemas->FindSchema(volume.VolumeId) != nullptr) schemas->DiscardSchema(volume.VolumeId);
    const int result = schemas->LoadSchema(volume);
    // A failed load is only logged: the run goes on with the next volume.
    if (result != kResultOk)
        CVN_LOG(2, L"[Corvane] Recovery : [%s] block table not loaded again (%d)", volume.VolumeId.ToString(1).c_str(),
                result);
}

int RecoveryImpl::OnThreadEntry() {
    // Repeats what Verify has set, for a thread started through OnResumeService directly.
    SetState(1);
    Guid target;
    bool checkOnly = false;
    std::vector<VolumeInfo> listed;
    {
        // The run works on copies, so AddVolume, ClearVolumes and SetCheckOnly do not disturb it
        // once it has passed this point.
        CsLocker hold(lock_);
        target = target_;
        checkOnly = checkOnly_ != 0;
        listed = volumes_;
    }
    RecoveryContext context(this, root_->GetDatabaseNumber(), StorageKindOfMode(root_->GetDatabaseMode()), checkOnly,
                            [this] { return IsStopThread(0) != 0; });
    VolumeVerifier verifier(context, root_->GetTimelineManager());
    bool repaired = false;
    std::vector<VolumeInfo> verified;

    auto verifyMounted = [&](VolumeInfo info) {
        // Verify stands left of the "or" so that it runs for each volume, even when an earlier one
        // was already repaired.
        repaired = verifier.Verify(info) || repaired;
        // In check-only mode no file was changed, so the table in memory needs no reload.
        if (!checkOnly) ReloadMountedVolume(info);
        verified.push_back(info);
    };
    // A target goes first, then the mounted volumes, and the added list is used only when nothing
    // is mounted. A target the mount does not know verifies nothing, and the run still ends
    // normally.
    if (!target.IsNull()) {
        VolumeInfo info;
        if (mount_->GetVolume(target, info) == kResultOk) verifyMounted(info);
    } else if (mount_->GetVolumeCount() > 0) {
        const uint64_t count = mount_->GetVolumeCount();
        for (uint64_t i = 0; i < count && !IsStopThread(0); ++i) {
            VolumeInfo info;
            // A volume that cannot be fetched at this index is skipped without ending the run.
            if (mount_->GetVolumeAt(i, info) != kResultOk) continue;
            verifyMounted(info);
        }
    } else {
        for (VolumeInfo& info : listed) {
            if (IsStopThread(0)) break;
            // Volumes from the list are verified without a table reload, and are not added to the
            // verified ones because they are in the member list already.
            repaired = verifier.Verify(info) || repaired;
        }
    }
    {
        CsLocker hold(lock_);
        // Mounted volumes join the list so that the renumbering below covers them together with
        // the added ones.
        volumes_.insert(volumes_.end(), verified.begin(), verified.end());
    }
    // Renumbering changes files, so it is left out in check-only mode, and it is needed only when
    // a repair took place. It runs after all volumes are done because it works across them.
    if (repaired && !checkOnly && !IsStopThread(0)) {
        std::vector<VolumeInfo> all;
        {
            CsLocker hold(lock_);
            all = volumes_;
        }
        VolumeVerifier::RenumberAcrossVolumes(context, all);
    }
    // State 2 means the run was stopped, 3 that it came to its end. It is set last, so a client
    // that sees either knows the renumbering is over.
    SetState(IsStopThread(0) ? 2 : 3);
    return 0;
}

}  // namespace Drovik::Corvane
