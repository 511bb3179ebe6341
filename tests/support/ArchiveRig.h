// A recording root with the archive tier: the playback rig's root and allocator (small blocks, so
// that a few thousand records reuse blocks), its Archiver, and an observer that keeps every block
// the archiver reported lost.
//
//   CorvaneTest::ArchiveRig rig(3);                       // one volume of three 256 KiB blocks
//   ASSERT_EQ(rig.archiver().SetTarget(settings), kResultOk);
//   rig.RecordChunk(plan, 0, 400);                        // records 0..399, the writer stopped
//   ASSERT_TRUE(rig.WaitArchived());                      // nothing closed is left to upload
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "Platform/Database/Impl/Archive/CvnArchiver.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/PlaybackFixture.h"
#include "support/RecordingObserver.h"

namespace CorvaneTest {

// Keeps a copy of every lost-block report (its context lives only during the call).
class ArchiveObserver : public RecordingObserver {
public:
    void OnError(Drovik::Corvane::Database* db, uint32_t code, uint64_t context) override {
        if (code == static_cast<uint32_t>(Drovik::Corvane::kResultArchiveBlockLost) && context != 0) {
            std::lock_guard<std::mutex> hold(mutex_);
            lost_.push_back(*reinterpret_cast<const Drovik::Corvane::ArchiveLostBlock*>(context));
        }
        RecordingObserver::OnError(db, code, context);
    }
    std::vector<Drovik::Corvane::ArchiveLostBlock> Lost() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lost_;
    }
    size_t CountError(uint32_t code) const {
        size_t n = 0;
        for (const ObservedEvent& e : Events()) n += e.name == "OnError" && e.value == code;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<Drovik::Corvane::ArchiveLostBlock> lost_;
};

class ArchiveRig {
public:
    explicit ArchiveRig(uint32_t blocks, uint32_t blockSize = kPlaybackBlockSize) {
        rig_.root().SetObserver(&observer_);
        volume_ = rig_.AddVolume(blocks, blockSize);
        rig_.SetOverwriteMode(1);
        Drovik::Corvane::Unknown* unknown = nullptr;
        if (rig_.root().QueryInterface(Drovik::Corvane::IID_Archive, unknown) == Drovik::Corvane::kResultOk) {
            archive_ = static_cast<Drovik::Corvane::Archive*>(unknown);
            archiver_ = rig_.root().GetArchiver();
            archiver_->SetBackoff(20, 300);
        }
    }
    ~ArchiveRig() {
        rig_.FlushWriter();
        if (archive_ != nullptr) archive_->Release();
    }

    PlaybackRig& rig() { return rig_; }
    Drovik::Corvane::Archiver& archiver() { return *archiver_; }
    ArchiveObserver& observer() { return observer_; }
    const Drovik::Corvane::VolumeInfo& volume() const { return volume_; }

    // Records plan[from, to), 100 records at a time (the writer's queue takes no more at once),
    // and stops the writer (everything on disk). False when the writer refused a record.
    bool RecordChunk(const Plan& plan, size_t from, size_t to) {
        to = std::min(to, plan.size());
        for (size_t at = from; at < to; at += 100) {
            const size_t end = std::min(to, at + 100);
            if (!rig_.Record(Plan(plan.begin() + static_cast<std::ptrdiff_t>(at),
                                  plan.begin() + static_cast<std::ptrdiff_t>(end))))
                return false;
        }
        return true;
    }
    bool Record(const Plan& plan) { return RecordChunk(plan, 0, plan.size()); }
    // Waits (bounded) until a round that began after this call found nothing left to upload and
    // ended without a failure.
    bool WaitArchived(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        archiver_->Wake();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const uint64_t start = archiver_->GetCounters().rounds;
        while (std::chrono::steady_clock::now() < deadline) {
            archiver_->Wake();
            (void)archiver_->WaitRound(200);
            const auto c = archiver_->GetCounters();
            if (c.rounds >= start + 2 && c.pendingBlocks == 0 && c.lastError == 0) return true;
        }
        return false;
    }
    // Waits (bounded) until the archiver has reported `count` lost blocks.
    bool WaitLost(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return observer_.WaitFor(
            [](const ObservedEvent& e) {
                return e.name == "OnError" && e.value == static_cast<uint64_t>(Drovik::Corvane::kResultArchiveBlockLost);
            },
            count, limit);
    }

private:
    ArchiveObserver observer_;
    PlaybackRig rig_;
    Drovik::Corvane::VolumeInfo volume_;
    Drovik::Corvane::Archive* archive_ = nullptr;
    Drovik::Corvane::Archiver* archiver_ = nullptr;
};

}  // namespace CorvaneTest
