// A file environment for reliability tests: forwards to the environment that was current when it
// was made, and on request fails the N-th open, read, write, flush, resize, rename or directory
// creation (optionally only on paths containing a substring), shortens reads and writes, runs out
// of disk space, or drops data that was written but never flushed.
//
// Installs itself with FileEnv::SetCurrent on construction and puts the previous environment back
// in its destructor; made with a target it installs nothing (an environment to hand to one root,
// DatabaseImpl::SetFileEnv). Thread-safe: library threads may use it while the test changes the
// faults.
//
//   CorvaneTest::FaultFileEnv faults;
//   faults.FailNth(CorvaneTest::FaultOp::kWrite, 2, L".bdt");  // the 2nd write to a .bdt fails
//   faults.SetDiskSpace(4096);                                  // 4 KiB left on the "disk"
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Bases/FileEnv.h"

namespace CorvaneTest {

enum class FaultOp {
    kOpen,       // FileEnv::Open returns null with the rule's error
    kRead,       // FileHandle::Read / ReadAt return -1
    kWrite,      // FileHandle::Write / WriteAt / WriteGatherAt return -1
    kFlush,      // FileHandle::Flush returns false
    kResize,     // FileHandle::Truncate / Allocate / TruncateSparse return false
    kRename,     // FileEnv::RenameFile returns false (the path part may match either name)
    kCreateDir,  // FileEnv::CreateDir returns false
    kDelete,     // FileEnv::DeleteFile / DeleteDir return false
};

class FaultFileEnv : public Drovik::FileEnvWrapper {
public:
    static constexpr uint64_t kUnlimited = ~uint64_t{0};
    static constexpr int kForever = -1;

    FaultFileEnv();
    // Forwards to `target` and leaves the process-wide environment as it is.
    explicit FaultFileEnv(Drovik::FileEnv* target);
    ~FaultFileEnv() override;
    FaultFileEnv(const FaultFileEnv&) = delete;
    FaultFileEnv& operator=(const FaultFileEnv&) = delete;

    // From now on, the n-th (1-based) operation `op` on a path containing `pathPart` (empty: any
    // path) fails, and so do the next times-1 matching ones (kForever: every one after it).
    // Opens fail with `error`. Rules add up; ClearFaults removes them.
    void FailNth(FaultOp op, int n, const std::wstring& pathPart = L"", int times = 1,
                 Drovik::FileError error = Drovik::FileError::kIo);
    // Every matching operation fails from now on.
    void FailAll(FaultOp op, const std::wstring& pathPart = L"",
                 Drovik::FileError error = Drovik::FileError::kIo) {
        FailNth(op, 1, pathPart, kForever, error);
    }
    // From now on a write on a path containing `pathPart` that would change bytes in [from, to)
    // of the file (bytes beyond its end count as changed) fails, `times` times (kForever: every
    // one). Writes that leave those bytes as they are go through, so one field can be failed
    // alone: the next-block link of a block header (offset 41) while the header is written again
    // and again around it.
    void FailWritesChanging(const std::wstring& pathPart, int64_t from, int64_t to, int times = kForever);
    // Reads / writes on matching paths transfer at most maxBytes per call (0 turns it off). A
    // short write writes that many bytes and reports them, as a device that filled up would.
    void SetShortReads(uint32_t maxBytes, const std::wstring& pathPart = L"");
    void SetShortWrites(uint32_t maxBytes, const std::wstring& pathPart = L"");
    // The bytes that can still be written (writes and file growth use them up; a write that does
    // not fit is cut short, a growth that does not fit fails; a sparse growth takes none). GetDiskFreeSize reports no more than
    // this. kUnlimited (the default) turns it off. With `pathPart` only paths containing it (a
    // volume's folder: one full disk among several) share the limit; others are unlimited.
    void SetDiskSpace(uint64_t bytes, const std::wstring& pathPart = L"");
    uint64_t GetDiskSpace() const;
    // The space left for writes to `path` (kUnlimited when the limit does not cover it).
    uint64_t GetDiskSpaceFor(const std::wstring& path) const;
    // Removes every fault, short transfer and space limit (counters stay).
    void ClearFaults();

    // Crash simulation for appending writers: truncates every file written through this
    // environment to its length at its last successful Flush (or at its open). Call it after
    // the files were closed.
    void DropUnflushedData();

    // Power-cut simulation: from StartJournal on, every successful write, resize and flush
    // through this environment is logged in the order it happened, with the bytes written, so
    // that a test can rebuild the files as a power cut at any point would have left them. A
    // gathered write is one entry per slice, the slices after the first marked `continues`: a
    // cut falls between operations, never inside one.
    struct JournalEntry {
        enum Kind { kWrite, kResize, kFlush } kind;
        std::wstring path;
        int64_t offset = 0;         // kWrite: where; kResize: the new size
        std::vector<uint8_t> bytes;  // kWrite
        bool continues = false;     // kWrite: the next slice of the previous entry's write
    };
    void StartJournal();
    std::vector<JournalEntry> TakeJournal();
    // Entries logged since StartJournal (a point in the journal another thread's event can note).
    size_t JournalLength() const;

    // Operations of a kind seen so far (failed ones included) and faults injected so far.
    int Count(FaultOp op) const;
    int InjectedFaults() const;

    // Used by the file handles of this environment.
    bool ShouldFail(FaultOp op, const std::wstring& path);
    // The byte range a FailWritesChanging rule watches on `path` (false: none).
    bool WatchedRange(const std::wstring& path, int64_t& from, int64_t& to);
    // A write that changes the watched range: true when a rule fails it (the rule counts it).
    bool FailChangingWrite(const std::wstring& path);
    uint32_t LimitRead(const std::wstring& path, uint32_t count);
    // How many of count bytes a write may transfer (short writes and disk space).
    uint32_t LimitWrite(const std::wstring& path, uint32_t count);
    void ConsumeSpace(const std::wstring& path, uint64_t bytes);
    bool ReserveSpace(const std::wstring& path, uint64_t bytes);
    void NoteFlushed(const std::wstring& path, int64_t size);
    void NoteWritten(const std::wstring& path, int64_t sizeAtOpen);
    void Journal(JournalEntry::Kind kind, const std::wstring& path, int64_t offset, const void* bytes, size_t count);
    // A write's slices (the first `written` bytes of them), under one hold of the lock: no other
    // thread's entry comes between them.
    void JournalWrite(const std::wstring& path, int64_t offset, const Drovik::FileSlice* slices, size_t count,
                      uint64_t written);

    std::unique_ptr<Drovik::FileHandle> Open(const std::wstring& path, uint32_t access, uint32_t share,
                                             uint32_t disposition, Drovik::FileError* error) override;
    bool CreateDir(const std::wstring& path) override;
    bool DeleteDir(const std::wstring& path) override;
    bool DeleteFile(const std::wstring& path) override;
    bool RenameFile(const std::wstring& from, const std::wstring& to) override;
    bool GetDiskFreeSize(const std::wstring& path, uint64_t& freeBytes) override;

private:
    struct Rule {
        FaultOp op;
        std::wstring pathPart;
        int skip;   // matching operations still to pass before the first failure
        int times;  // failures left (kForever: no end)
        Drovik::FileError error;
    };
    struct RangeRule {
        std::wstring pathPart;
        int64_t from;
        int64_t to;
        int times;
    };
    std::vector<RangeRule> rangeRules_;
    struct Limit {
        uint32_t maxBytes = 0;
        std::wstring pathPart;
    };
    bool MatchRule(FaultOp op, const std::wstring& path, Drovik::FileError* error);

    mutable std::mutex mutex_;
    Drovik::FileEnv* previous_;
    bool installed_ = true;
    std::vector<Rule> rules_;
    Limit shortReads_;
    Limit shortWrites_;
    uint64_t space_ = kUnlimited;
    std::wstring spacePath_;  // the paths space_ covers (empty: all)
    std::map<FaultOp, int> counts_;
    int injected_ = 0;
    std::map<std::wstring, int64_t> flushedSize_;  // path -> length at the last flush
    bool journalOn_ = false;
    std::vector<JournalEntry> journal_;
};

}  // namespace CorvaneTest
