// corvane verify DIR / corvane repair DIR [--number N]
#include "CvnRecoveryCommand.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CvnToolArgs.h"
#include "CvnToolStore.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

constexpr const char* kUsage =
    "  verify checks the database files of the preallocated volumes in DIR (DIR itself and its\n"
    "  top-level folders) without changing a byte, and reports everything repair would change (exit 1\n"
    "  then); repair checks and mends them. repair refuses a store a corvane record is recording\n"
    "  into. Progress is shown on a terminal only; each finding names the file and what is wrong.\n"
    "  --number N   the database number (default 1)\n";

// Stands in for the path when a finding comes without one. Kinds from 6 up give "a file", which
// keeps the index inside the table.
const char* FileName(uint32_t kind) {
    static const char* const kNames[] = {"the volume", "the block table", "the last-block file", "the timeline file",
                                         "the index file", "the block file"};
    return kind < 6 ? kNames[kind] : "a file";
}

// What a finding or a repair means, in words.
std::string EventText(uint32_t event, uint32_t severity) {
    // Each text follows the file's path or kind and a colon in the line that Progress prints.
    switch (event) {
        case 1: return "rebuilt from the block files";
        case 4: return "mended";
        case 5: return "reset: its header was unusable, the block is free again";
        case 10: return "is missing or cannot be opened";
        case 11: return "cannot be opened (3 attempts)";
        case 12: return "its check sum does not match its content";
        case 13: return "its header is damaged";
        case 14: case 21: return "a record has the wrong size";
        case 15: return "names a block the block table does not have";
        case 16: return "names no block";
        case 17: return "its record count is wrong";
        case 18: return "does not match the block file";
        case 19: return "does not match the index file";
        case 20: return "does not match the timeline file";
        case 24: return "its neighbour block is missing; the links around it were joined";
        case 25: return "the links between blocks are broken";
        case 26: return "its header is unusable";
        case 27: return "holds a record of another stream";
        case 28: return "a record is damaged (the records after it would be cut off)";
        case 29: return "its size does not match the block file";
        case 30: case 31: return "its time range does not match the block file";
        case 32: return "an entry points at the wrong place in the block file";
        case 34: return "an entry points at the wrong place in the block file";
        case 35: return "an entry has the wrong kind of record";
        case 36: case 37: return "a range does not match the block file's records";
        case 41: return "the order of its blocks is wrong";
        case 42: return "does not match the block files";
        // The severity matters only for an event without words of its own: event 99 with severity
        // 1 reads "is not as it should be (event 99)", with severity 2 "mended (event 99)".
        default: return (severity == 2 ? "mended (event " : "is not as it should be (event ") + std::to_string(event) + ")";
    }
}

// The last number in a message ("... Offset 594371"): where in the file the fault lies.
std::string OffsetIn(const std::string& message) {
    // Finds the last digit and walks back over the digits before it, so text after the number does
    // no harm. A message without digits gives an empty string, and the caller then prints no
    // position.
    const size_t end = message.find_last_of("0123456789");
    if (end == std::string::npos) return {};
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(message[begin - 1]))) --begin;
    return message.substr(begin, end - begin + 1);
}

// Turns recovery events into printed lines and counts, and lets the command wait for the volumes
// to end. mutex_ guards the step total, the ended count and the mark, so On may run on another
// thread than WaitEnded. The two public counts are atomic because RunRecovery reads them without
// the lock.
class Progress {
public:
    explicit Progress(bool terminal) : terminal_(terminal) {}

    void On(uint32_t code, uint64_t value, const RecoveryRecord& r) {
        std::lock_guard<std::mutex> hold(mutex_);
        // A steps event with a value sets the total. One with zero closes the display: after a
        // total of 40 it draws "40 / 40 steps" and ends the line.
        if (code == kResultRecoverySteps) {
            if (value != 0) steps_ = value;
            if (value == 0) Mark(steps_, true);
        } else if (code == kResultRecoveryProgress) {
            Mark(value, false);
        } else if (r.Severity != 0) {
            (r.Severity == 1 ? faults : repairs)++;
            // Any nonzero severity other than 1 has been counted as a repair. The mark goes first,
            // since the finding would otherwise be printed on the end of it.
            ClearMark();
            const std::string path = ToUtf8(r.Path);
            std::string line = (path.empty() ? std::string(FileName(r.FileKind)) : path) + ": " +
                               EventText(r.Event, r.Severity);
            // Only for events 28 to 37 is the last number of the message taken as a byte position;
            // numbers in other messages are not printed.
            const std::string offset = r.Event >= 28 && r.Event <= 37 ? OffsetIn(ToUtf8(r.Message)) : std::string();
            if (!offset.empty()) line += " (at byte " + offset + ")";
            std::printf("  %s %s\n", r.Severity == 1 ? "fault:   " : "repaired:", line.c_str());
        } else if (r.Event == 3) {
            // Event 3 with severity 0 counts as the end of one volume, and WaitEnded compares the
            // count with the number of volumes added.
            ++ended_;
            changed_.notify_all();
        }
        // A progress mark ends without a newline, so it could stay in the stdout buffer if it were
        // not flushed.
        std::fflush(stdout);
    }
    bool WaitEnded(size_t volumes, std::chrono::hours limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        // The condition is tested under the lock before the first sleep too, so volumes that ended
        // before this call are not missed. The result is false when the limit passes first.
        return changed_.wait_for(hold, limit, [&] { return ended_ >= volumes; });
    }

    std::atomic<int> faults{0};
    std::atomic<int> repairs{0};

private:
    // "\r  12 / 40 steps" on a terminal only: a log gets no progress marks.
    void Mark(uint64_t value, bool last) {
        if (!terminal_) return;
        // The carriage return makes each mark overwrite the one before; only the last one moves to
        // a new line.
        std::printf("\r  %llu / %llu steps%s", static_cast<unsigned long long>(value),
                    static_cast<unsigned long long>(steps_), last ? "\n" : "");
        marked_ = !last;
    }
    void ClearMark() {
        // Returns to the line start, writes 40 blanks over the mark and returns again, so the next
        // text starts in the first column.
        if (marked_) std::printf("\r%40s\r", "");
        marked_ = false;
    }
    const bool terminal_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t steps_ = 0;
    size_t ended_ = 0;
    bool marked_ = false;
};

}  // namespace

// Checks the arguments and the store's kind and adds each volume before Verify starts the work.
// The onRecovery callback has to be set before that too, because the findings, the counts and the
// end of each volume reach this function through it.
int RunRecovery(int argc, char** argv) {
    const std::string command = argv[0];
    const bool repair = command == "repair";
    Args args;
    std::string error;
    auto usage = [&](std::FILE* to) {
        std::fprintf(to, "usage: corvane %s DIR [--number N]\n", command.c_str());
        std::fputs(kUsage, to);
    };
    if (!args.Parse(argc, argv, {{"--number", true}}, error)) {
        PrintError(command.c_str(), error);
        usage(stderr);
        return 2;
    }
    if (args.Help()) {
        usage(stdout);
        return 0;
    }
    if (args.Positional().size() != 1) {
        PrintError(command.c_str(), "needs DIR");
        usage(stderr);
        return 2;
    }
    const std::string number = args.Value("--number", "1");
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) {
        PrintError(command.c_str(), "--number " + number + ": not a database number");
        return 2;
    }
    const std::wstring dir = FromUtf8(args.Positional()[0]);
    // Both commands ask for a running recorder, but only repair stops on the answer; verify goes
    // on beside a recording. A positive value is shown as the process number, another nonzero
    // value means a recorder without one to show.
    if (const long pid = RunningRecorder(dir); repair && pid != 0) {
        PrintError(command.c_str(), args.Positional()[0] + " is in use: a recorder" +
                                        (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
                                        " records into it; stop it first. Nothing was changed.");
        return 1;
    }

    Store store;
    std::vector<std::wstring> volumes;
    if (!store.OpenRoot(dir, volumes, error)) {
        PrintError(command.c_str(), error);
        return 1;
    }
    if (store.Mode() != kDatabaseModePreallocated) {
        // The database's recovery serves preallocated stores only.
        PrintError(command.c_str(), ToUtf8(store.Dir()) + " holds an on-demand store, which the recovery does not "
                                    "check or mend (it serves preallocated stores); nothing was changed");
        return 1;
    }
    auto recovery = Client::Query<Recovery>(store.Db(), IID_Recovery);
    if (!recovery) {
        PrintError(command.c_str(), "Recovery: " + CodeText(recovery.code));
        return 1;
    }
    Progress progress(IsTerminal(stdout));
    store.Observer().onRecovery = [&](uint32_t code, uint64_t value, const RecoveryRecord& r) { progress.On(code, value, r); };

    // A volume left open for writing: its last recording did not stop cleanly. Repair checks the
    // blocks it was writing and clears the mark; verify counts it as something repair changes.
    int unclean = 0;
    // Without a volume in the list the store's own folder is taken as the only one, so there is
    // something to add and an end to wait for.
    if (volumes.empty()) volumes.push_back(store.Dir());
    for (const std::wstring& path : volumes) {
        VolumeInfo volume;
        if (store.Volumes()->FindFoundVolume(path, volume) != kResultOk) {
            std::printf("%s: no readable block table; taking 128 MiB blocks from the data folder\n", ToUtf8(path).c_str());
            // Starts again from a default entry with just the path and the block limit set, so the
            // line printed below shows the default VolumeId.
            volume = VolumeInfo{};
            volume.Path = path;
            volume.MaxBlobDataSizeBytes = kBlockSize128MiB;
        }
        BlockTableView table;
        std::string ignored;
        // A block table that cannot be read is no failure here: its message is dropped and the
        // volume is not counted as left open.
        if (ReadBlockTable(path, store.Kind(), table, ignored) && table.openForWriting) {
            ++unclean;
            std::printf("  %s %s: the volume was left open for writing (a recording did not stop cleanly)%s\n",
                        repair ? "found:   " : "fault:   ", ToUtf8(SchemaPathOf(path, store.Kind())).c_str(),
                        repair ? "" : "; repair checks the blocks it was writing and clears the mark");
        }
        std::printf("%s %s (volume %s)\n", repair ? "repairing" : "verifying", ToUtf8(path).c_str(),
                    ToUtf8(volume.VolumeId.ToString(1)).c_str());
        const int rc = recovery->AddVolume(volume);
        // A single volume that is not accepted ends the command before Verify, so the others are
        // not checked either.
        if (rc != kResultOk) {
            PrintError(command.c_str(), ToUtf8(path) + ": " + CodeText(rc));
            return 1;
        }
    }
    std::fflush(stdout);
    // Has to be set before Verify, which is called for both commands: 1 keeps the run to checking,
    // 0 lets it mend.
    recovery->SetCheckOnly(repair ? 0 : 1);
    // A good result only says that the run has started; what it finds comes later through the
    // callback.
    const int rc = recovery->Verify();
    if (rc != kResultOk) {
        PrintError(command.c_str(), "the recovery did not start: " + CodeText(rc));
        return 1;
    }
    progress.WaitEnded(volumes.size(), std::chrono::hours(24));
    // The state is polled for up to 6000 times 10 ms, about a minute, so that the run can leave
    // state 1 before the callback is taken away.
    for (int i = 0; i < 6000 && recovery->GetState() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The callback refers to progress, which is declared after store and so destroyed before it.
    store.Observer().onRecovery = nullptr;
    // verify adds the volumes left open to the faults, as repair would clear their mark: 2
    // findings and 1 such volume give 3 and exit code 1. For repair they are printed but not
    // counted.
    const int faults = progress.faults.load() + (repair ? 0 : unclean);
    if (repair) std::printf("%d fault(s) found, %d file(s) repaired\n", faults, progress.repairs.load());
    else std::printf("%d fault(s) found%s\n", faults, faults != 0 ? "; corvane repair mends them" : "");
    return repair || faults == 0 ? 0 : 1;
}

}  // namespace Drovik::Corvane::Tool
