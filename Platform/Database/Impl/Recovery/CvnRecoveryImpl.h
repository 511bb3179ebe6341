// RecoveryImpl: the Recovery interface and its thread. On request it verifies the database files
// of one mounted volume (VerifyVolume), of every mounted volume, or, with none mounted, of the
// volumes the client listed (AddVolume), and repairs what it finds broken unless it is check-only
// (VolumeVerifier). Every finding and its progress go to the root's RecoveryImplObserver, which
// forwards them to the client as OnRecoveryEvent. DatabaseMode 1 only. The root creates one on the
// first request for Recovery and keeps it until Uninitialize.
//
// States: 0 never run, 1 running, 2 the last run ended on a stop request, 3 it finished.
//
// Locking: lock_ guards the state, the target volume, the volume list and the check-only flag; it
// is never held while a volume is verified or the observer is called. Reports are made on the
// recovery thread. REQUIRES: nothing records on or plays back from the volumes while a run
// repairs them; a repaired mounted volume's block table is loaded again into the block allocator
// when its verification ends.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Thread.h"
#include "Platform/Database/Impl/Face/CvnRecoveryImplObserver.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryReporter.h"
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class MountImpl;

class RecoveryImpl : public Recovery, public RawService, private RecoveryReporter {
public:
    RecoveryImpl(RootServices* root, ErrorHandler* errorHandler);
    // Stops the thread and waits for it, releases the volume service, tells the root.
    ~RecoveryImpl() override;

    // ---- Recovery ----------------------------------------------------------------------------
    // Stores the target, then Verify; a failed start forgets the target again (its code returned).
    int VerifyVolume(const Guid& volumeId) override;   // 5: 0, 1, 102, 118
    // 118 while a run is in progress; 1 without a volume service, outside DatabaseMode 1 or when
    // the thread cannot be started; else the run starts and 0.
    int Verify() override;                             // 6
    // Stops a running run (waits up to 1000 ms), forgets the target and empties the volume list.
    int Stop() override;                               // 7: 0
    int AddVolume(const VolumeInfo& volume) override;  // 8: 0 (102 without memory)
    int ClearVolumes() override;                       // 9: 0
    void SetCheckOnly(uint32_t checkOnly) override;    // 10
    // 0 never run, 1 running (from the moment Verify answers 0), 2 stopped, 3 finished.
    uint32_t GetState() override;                      // 11
    // 12: the root's observer (not owned).
    virtual void SetObserver(RecoveryImplObserver* observer);

    // ---- RawService hooks --------------------------------------------------------------------
    int OnStartService() override;    // 127 outside DatabaseMode 1, else 0
    int OnResumeService() override;   // the same check, then the thread starts: 0 or 1
    void OnStopService() override;    // the work of Stop

protected:
    int OnThreadEntry() override;

private:
    void Report(uint32_t code, uint64_t value, const RecoveryRecord& record) override;
    bool IsModeServed() const;
    void SetState(uint32_t state);
    // Loads a repaired mounted volume's block table afresh into the block allocator (also one the
    // mount could not load).
    void ReloadMountedVolume(const VolumeInfo& volume);

    RecoveryImplObserver* observer_ = nullptr;
    Cs lock_;
    uint32_t state_ = 0;
    uint32_t checkOnly_ = 0;
    MountImpl* mount_ = nullptr;
    Guid target_;
    RootServices* root_;
    ErrorHandler* errorHandler_;
    std::vector<VolumeInfo> volumes_;
};

}  // namespace Drovik::Corvane
