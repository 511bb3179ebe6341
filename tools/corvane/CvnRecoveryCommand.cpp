/*
 * Runs the database's own recovery over one directory, as a check or as a repair, and turns its
 * events into console output and an exit code. RunRecovery points the volume service at the
 * directory through an environment variable, starts a database with a RecoveryObserver attached,
 * hands the volume to the Recovery interface and waits for the observer to see the end event. The
 * observer prints from inside the callback and keeps the counts that the last line and the exit
 * code use. Failures after the database is created leave through the same cleanup, which releases
 * the interfaces before the database.
 */
#include "CvnRecoveryCommand.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "Platform/Database/Client.h"
#include "Platform/Database/Database.h"

namespace Drovik::Corvane::Tool {

namespace {

namespace fs = std::filesystem;

std::string Narrow(const std::wstring& text) { return fs::path(text).string(); }

const char* KindName(uint32_t kind) {
    // Indexed by the FileKind of a recovery record; a kind of 6 or more gives "?".
    static const char* const kNames[] = {"volume", "Database.scm", "Database.lbk", ".btl", ".bdx", ".bdt"};
    return kind < 6 ? kNames[kind] : "?";
}

class RecoveryObserver : public Client::DatabaseObserverBase {
public:
    void OnRecoveryEvent(Database*, uint32_t code, uint64_t value, const RecoveryRecord& r) override {
        // The lock covers steps_ and ended_, and keeps the several printf calls of one finding
        // together on its line.
        std::lock_guard<std::mutex> hold(mutex_);
        if (code == kResultRecoverySteps) {
            // A non-zero value sets the total and zero closes the display: 500, then progress 120,
            // shows "120 / 500 steps", and a later 0 prints "500 / 500 steps" with a newline.
            if (value != 0) steps_ = value;
            if (value == 0) std::printf("\r  %llu / %llu steps\n", static_cast<unsigned long long>(steps_),
                                        static_cast<unsigned long long>(steps_));
        } else if (code == kResultRecoveryProgress) {
            std::printf("\r  %llu / %llu steps", static_cast<unsigned long long>(value),
                        static_cast<unsigned long long>(steps_));
        } else if (r.Severity != 0) {
            (r.Severity == 1 ? faults : repairs)++;
            std::string message = Narrow(r.Message);
            while (!message.empty() && message.back() == '\n') message.pop_back();
            std::printf("\r  %s event %u, %s", r.Severity == 1 ? "fault   " : "repaired", r.Event, KindName(r.FileKind));
            // A block number of 0xFFFFFFFF counts as no block and is left out of the line.
            if (r.BlockNumber != 0xFFFFFFFFu) std::printf(" block %u", r.BlockNumber);
            std::printf("%s%s\n", message.empty() ? "" : ": ", message.c_str());
        } else if (r.Event == 3) {
            // Reached only with severity 0: an event 3 that carries a severity is counted as a
            // finding and does not end the wait.
            ended_ = true;
            cond_.notify_all();
        }
        // Progress text ends without a newline, so it could stay in the stdout buffer if it were
        // not flushed here.
        std::fflush(stdout);
    }
    bool WaitEnded(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate covers an end event that came before the wait began, as well as spurious
        // wakeups; false means the limit passed first.
        return cond_.wait_for(hold, limit, [&] { return ended_; });
    }

    // Atomic because RunRecovery reads the counts without taking mutex_.
    std::atomic<int> faults{0};
    std::atomic<int> repairs{0};

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t steps_ = 0;
    bool ended_ = false;
};

template <typename T>
T* Query(Database* db, const Guid& id) {
    // On success the caller holds the interface reference and has to Release it; a refused
    // interface or a failed cast gives null.
    Unknown* out = nullptr;
    if (db->QueryInterface(id, out) != kResultOk) return nullptr;
    return dynamic_cast<T*>(out);
}

}  // namespace

int RunRecovery(int argc, char** argv) {
    const bool repair = std::strcmp(argv[0], "repair") == 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: corvane %s DIR [--number N]\n"
                        "  %s the database files of the volume in DIR (database number N, default 1)\n",
                        argv[0], repair ? "checks and mends" : "checks, without writing anything,");
            return 0;
        }
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: corvane %s DIR [--number N]\n", argv[0]);
        return 2;
    }
    uint32_t number = 1;
    for (int i = 2; i < argc; ++i) {
        // A trailing --number without a value fails this test and is reported as an unknown
        // option.
        if (std::strcmp(argv[i], "--number") == 0 && i + 1 < argc) {
            number = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    std::error_code ec;
    const fs::path dir = fs::absolute(argv[1], ec);
    if (ec || !fs::is_directory(dir)) {
        std::fprintf(stderr, "%s: %s is not a directory\n", argv[0], argv[1]);
        return 2;
    }
    // The volume service finds the database in DIR when DIR is the only drive it scans.
    static std::string scan;
    scan = "CORVANE_DRIVE_ROOTS=" + dir.string();
    // putenv keeps the pointer instead of copying the text, so the string is static and must not
    // change or go away while the environment is in use.
    putenv(scan.data());

    RecoveryObserver observer;
    Database* db = nullptr;
    int result = CreateDatabase(db, kDatabaseModePreallocated, number);
    if (result != kResultOk) {
        std::fprintf(stderr, "%s: CreateDatabase failed: %ls (%d)\n", argv[0], ResultString(static_cast<uint32_t>(result)), result);
        return 1;
    }
    // The observer is declared ahead of the database pointer and lives until RunRecovery returns,
    // so it is still there when the database is released below.
    db->SetObserver(&observer);
    int exitCode = 1;
    Mount* mount = nullptr;
    Recovery* recovery = nullptr;
    // The loop runs once; break jumps to the cleanup with exitCode still 1.
    do {
        if ((result = db->Initialize(16u << 20)) != kResultOk || (result = db->Start()) != kResultOk) {
            std::fprintf(stderr, "%s: the database did not start: %ls (%d)\n", argv[0], ResultString(static_cast<uint32_t>(result)), result);
            break;
        }
        mount = Query<Mount>(db, IID_Mount);
        recovery = Query<Recovery>(db, IID_Recovery);
        if (mount == nullptr || recovery == nullptr) {
            std::fprintf(stderr, "%s: no volume service or recovery\n", argv[0]);
            break;
        }
        VolumeInfo volume;
        if (mount->FindFoundVolume(dir.wstring(), volume) != kResultOk) {
            // No readable block table: the blocks are counted from the data folder.
            std::printf("%s: no readable block table in %s; taking 128 MiB blocks from the data folder\n", argv[0],
                        dir.string().c_str());
            volume.Path = dir.wstring();
            volume.Size = 0;
            volume.MaxBlobDataSizeBytes = kBlockSize128MiB;
        }
        std::printf("%s %s (volume %s)\n", repair ? "repairing" : "verifying", dir.string().c_str(),
                    Narrow(volume.VolumeId.ToString(1)).c_str());
        recovery->AddVolume(volume);
        // Repair and check both go through Verify; this flag is what separates them, so it is set
        // before the start.
        recovery->SetCheckOnly(repair ? 0 : 1);
        if ((result = recovery->Verify()) != kResultOk) {
            std::fprintf(stderr, "%s: the recovery did not start: %ls (%d)\n", argv[0], ResultString(static_cast<uint32_t>(result)), result);
            break;
        }
        observer.WaitEnded(std::chrono::hours(24));
        while (recovery->GetState() == 1) {
        }
        std::printf("%d fault(s) found, %d file(s) repaired\n", observer.faults.load(), observer.repairs.load());
        // With 3 faults verify returns 1, while a repair that ran to this point returns 0 whatever
        // it found.
        exitCode = repair || observer.faults.load() == 0 ? 0 : 1;
    } while (false);
    if (recovery) recovery->Release();
    if (mount) mount->Release();
    db->Uninitialize(0);
    db->Release();
    return exitCode;
}

}  // namespace Drovik::Corvane::Tool
