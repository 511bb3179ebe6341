/*
 * Wraps another file environment and makes chosen operations fail, fall short or run out of space,
 * while recording enough to replay writes or cut back unflushed growth. Open wraps each handle it
 * gets from the target. Before a read, write, resize or flush, the handle asks the environment
 * whether a rule fails it, then calls the inner handle and reports what succeeded. Rules, limits,
 * counters, flush lengths and the journal live in the environment behind one mutex, shared by its
 * handles. The mutex is taken for each question and not held during calls to the target, so an
 * operation as a whole is not atomic.
 */
#include "support/FaultFileEnv.h"

#include <algorithm>
#include <vector>

namespace CorvaneTest {

using Drovik::FileEnv;
using Drovik::FileError;
using Drovik::FileHandle;

namespace {

// Plain, case-sensitive substring test; an empty part matches every path.
bool PathMatches(const std::wstring& path, const std::wstring& part) {
    return part.empty() || path.find(part) != std::wstring::npos;
}

// Keeps the path it was opened with, because rules, limits, flush lengths and journal entries are
// all matched or keyed by that string.
class FaultFileHandle final : public FileHandle {
public:
    FaultFileHandle(FaultFileEnv* env, std::unique_ptr<FileHandle> inner, std::wstring path)
        : env_(env), inner_(std::move(inner)), path_(std::move(path)), sizeAtOpen_(inner_->Size()) {}

    int64_t Read(void* buffer, uint32_t count) override {
        if (env_->ShouldFail(FaultOp::kRead, path_)) return -1;
        return inner_->Read(buffer, env_->LimitRead(path_, count));
    }

    int64_t Write(const void* buffer, uint32_t count) override {
        // Asked first, so the operation is counted even when a later check refuses it.
        if (env_->ShouldFail(FaultOp::kWrite, path_)) return -1;
        // Position and size are taken before the write, since afterwards they can no longer tell
        // how far the file grew.
        const int64_t pos = inner_->Tell();
        const int64_t size = inner_->Size();
        if (pos < 0 || size < 0) return -1;
        const Drovik::FileSlice whole{buffer, count};
        // The check covers the whole request, before short writes or disk space cut it down.
        if (ChangesWatched(&whole, 1, pos)) return -1;
        const uint32_t allowed = Allowed(count, pos, size);
        // Nothing fits, as on a full disk, so the write fails. An empty write is not a failure and
        // goes on to the inner handle.
        if (allowed == 0 && count > 0) return -1;
        const Drovik::FileSlice slice{buffer, allowed};
        return Written(inner_->Write(buffer, allowed), pos, size, &slice, 1);
    }

    // Positioned reads and writes count as reads and writes: the same rules fail them.
    int64_t ReadAt(void* buffer, uint32_t count, int64_t offset) override {
        if (env_->ShouldFail(FaultOp::kRead, path_)) return -1;
        return inner_->ReadAt(buffer, env_->LimitRead(path_, count), offset);
    }

    int64_t WriteAt(const void* buffer, uint32_t count, int64_t offset) override {
        // Same steps as Write, with the caller's offset in place of the current position.
        if (env_->ShouldFail(FaultOp::kWrite, path_)) return -1;
        const int64_t size = inner_->Size();
        if (offset < 0 || size < 0) return -1;
        const Drovik::FileSlice whole{buffer, count};
        if (ChangesWatched(&whole, 1, offset)) return -1;
        const uint32_t allowed = Allowed(count, offset, size);
        if (allowed == 0 && count > 0) return -1;
        const Drovik::FileSlice slice{buffer, allowed};
        return Written(inner_->WriteAt(buffer, allowed, offset), offset, size, &slice, 1);
    }

    // One write operation for all slices; a short write keeps the leading bytes.
    int64_t WriteGatherAt(const Drovik::FileSlice* slices, size_t count, int64_t offset) override {
        if (env_->ShouldFail(FaultOp::kWrite, path_)) return -1;
        const int64_t size = inner_->Size();
        if (offset < 0 || size < 0) return -1;
        if (ChangesWatched(slices, count, offset)) return -1;
        uint64_t total = 0;
        for (size_t i = 0; i < count; ++i) total += slices[i].size;
        // Allowed works in 32 bits, so a larger total is capped here and ends as a short write.
        const uint32_t asked = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
        uint64_t allowed = Allowed(asked, offset, size);
        if (allowed == 0 && total > 0) return -1;
        std::vector<Drovik::FileSlice> kept;
        // Cuts the slices to the allowed length in order. With slices of 10, 10 and 10 bytes and
        // 15 allowed, kept holds 10 and 5, and the third is dropped.
        for (size_t i = 0; i < count && allowed > 0; ++i) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(slices[i].size, allowed));
            kept.push_back({slices[i].data, n});
            allowed -= n;
        }
        return Written(inner_->WriteGatherAt(kept.data(), kept.size(), offset), offset, size, kept.data(), kept.size());
    }

    // A sparse extension takes no disk space until it is written.
    bool TruncateSparse(int64_t size) override {
        if (env_->ShouldFail(FaultOp::kResize, path_)) return false;
        // Goes past ReserveSpace, unlike Resize, so the space limit neither refuses nor shrinks
        // here.
        const bool ok = inner_->TruncateSparse(size);
        if (ok) env_->NoteWritten(path_, sizeAtOpen_);
        if (ok) env_->Journal(FaultFileEnv::JournalEntry::kResize, path_, size, nullptr, 0);
        return ok;
    }

    int64_t Seek(int64_t offset, int whence) override { return inner_->Seek(offset, whence); }
    int64_t Tell() override { return inner_->Tell(); }
    int64_t Size() override { return inner_->Size(); }

    bool Truncate(int64_t size) override { return Resize(size, false); }
    bool Allocate(int64_t size) override { return Resize(size, true); }

    bool Flush() override {
        if (env_->ShouldFail(FaultOp::kFlush, path_)) return false;
        if (!inner_->Flush()) return false;
        // Recorded only after the inner flush succeeded: this length is what DropUnflushedData
        // will keep.
        env_->NoteFlushed(path_, inner_->Size());
        env_->Journal(FaultFileEnv::JournalEntry::kFlush, path_, 0, nullptr, 0);
        return true;
    }

private:
    // A FailWritesChanging rule fails this write: it would change a watched byte (one beyond the
    // file's end always counts as changed).
    bool ChangesWatched(const Drovik::FileSlice* slices, size_t count, int64_t offset) {
        int64_t from = 0, to = 0;
        // Without a live rule for this path the byte-by-byte comparison is skipped.
        if (!env_->WatchedRange(path_, from, to)) return false;
        // Positioned reads move the position on Windows: the caller's position is put back.
        const int64_t position = inner_->Tell();
        bool changes = false;
        int64_t at = offset;
        for (size_t i = 0; i < count && !changes; ++i) {
            const uint8_t* bytes = static_cast<const uint8_t*>(slices[i].data);
            for (uint32_t k = 0; k < slices[i].size && !changes; ++k, ++at) {
                // Only the overlap with [from, to) is compared. For a watched range of 41 to 49
                // and a 64-byte write at 0, that is bytes 41 to 48.
                if (at < from || at >= to) continue;
                uint8_t old = 0;
                // A read that does not return one byte, as beyond the file's end, counts as a
                // change.
                changes = inner_->ReadAt(&old, 1, at) != 1 || old != bytes[k];
            }
            if (at >= to) break;
        }
        if (position >= 0) inner_->Seek(position, 0);
        // The rule is used up only when the bytes really differ, so rewriting the same values
        // costs none of its times.
        return changes && env_->FailChangingWrite(path_);
    }

    // How many of count bytes written at pos may go through: short writes, and disk space for the
    // part beyond the file's end (overwriting bytes inside the file needs no new space).
    uint32_t Allowed(uint32_t count, int64_t pos, int64_t size) {
        // Two limits in turn, first the short-write cap, then the space. Writing 100 bytes at 950
        // in a 1000-byte file with 20 bytes of space left gives 50 inside plus 20, so 70 go
        // through. The sum stays below the old value of allowed, so the cast loses nothing.
        uint32_t allowed = env_->LimitWrite(path_, count);
        const uint64_t inside = pos < size ? static_cast<uint64_t>(size - pos) : 0;
        if (allowed > inside) {
            const uint64_t space = env_->GetDiskSpaceFor(path_);
            if (space != FaultFileEnv::kUnlimited && allowed - inside > space)
                allowed = static_cast<uint32_t>(inside + space);
        }
        return allowed;
    }

    // Counts a write of n bytes at pos that went through, and logs the bytes (the leading n of the
    // slices) for the power-cut simulation.
    int64_t Written(int64_t n, int64_t pos, int64_t size, const Drovik::FileSlice* slices, size_t count) {
        // A failed or empty write leaves no trace in the journal, the space or the flush lengths.
        if (n > 0) {
            env_->JournalWrite(path_, pos, slices, count, static_cast<uint64_t>(n));
            const int64_t end = pos + n;
            // Only growth is charged, measured against the size before the write: 70 bytes at 950
            // in a 1000-byte file use up 20.
            if (end > size) env_->ConsumeSpace(path_, static_cast<uint64_t>(end - size));
            env_->NoteWritten(path_, sizeAtOpen_);
        }
        return n;
    }

    bool Resize(int64_t size, bool allocate) {
        if (env_->ShouldFail(FaultOp::kResize, path_)) return false;
        const int64_t current = inner_->Size();
        if (current < 0) return false;
        // Growth is all or nothing, unlike a write, which is cut to what fits. The space is taken
        // before the file is resized.
        if (size > current && !env_->ReserveSpace(path_, static_cast<uint64_t>(size - current))) return false;
        const bool ok = allocate ? inner_->Allocate(size) : inner_->Truncate(size);
        if (ok) env_->NoteWritten(path_, sizeAtOpen_);
        if (ok) env_->Journal(FaultFileEnv::JournalEntry::kResize, path_, size, nullptr, 0);
        return ok;
    }

    // Not owned: the environment must outlive every handle it gave out.
    FaultFileEnv* env_;
    std::unique_ptr<FileHandle> inner_;
    std::wstring path_;
    // Set from inner_ in the constructor, so it must stay declared after inner_. It serves as the
    // flushed length of a file not flushed yet.
    int64_t sizeAtOpen_;
};

}  // namespace

// Both initialisers read the current environment before SetCurrent replaces it; otherwise this
// object would forward to itself.
FaultFileEnv::FaultFileEnv() : FileEnvWrapper(FileEnv::Current()), previous_(FileEnv::Current()) {
    FileEnv::SetCurrent(this);
}

FaultFileEnv::FaultFileEnv(FileEnv* target) : FileEnvWrapper(target), previous_(nullptr), installed_(false) {}

FaultFileEnv::~FaultFileEnv() {
    // Puts back what the constructor found, whatever is current now, so nested environments must
    // be destroyed in reverse order.
    if (installed_) FileEnv::SetCurrent(previous_ == FileEnv::Platform() ? nullptr : previous_);
}

void FaultFileEnv::FailNth(FaultOp op, int n, const std::wstring& pathPart, int times, FileError error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stores how many matches to let pass: n = 3 gives skip 2, so the third match fails, and with
    // times = 2 the fourth as well. An n of 1 or less fails the first.
    rules_.push_back(Rule{op, pathPart, n > 1 ? n - 1 : 0, times, error});
}

void FaultFileEnv::FailWritesChanging(const std::wstring& pathPart, int64_t from, int64_t to, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    rangeRules_.push_back(RangeRule{pathPart, from, to, times});
}

// Reports the first live rule that matches. When none does, from and to are left untouched.
bool FaultFileEnv::WatchedRange(const std::wstring& path, int64_t& from, int64_t& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RangeRule& rule : rangeRules_) {
        if (rule.times == 0 || !PathMatches(path, rule.pathPart)) continue;
        from = rule.from;
        to = rule.to;
        return true;
    }
    return false;
}

// Scans in the same order as WatchedRange, so it charges the rule whose range was just compared,
// provided no other thread changed the rules in between.
bool FaultFileEnv::FailChangingWrite(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (RangeRule& rule : rangeRules_) {
        if (rule.times == 0 || !PathMatches(path, rule.pathPart)) continue;
        // kForever is negative and never counts down; a rule that reaches 0 stays in the list but
        // is passed over.
        if (rule.times > 0) --rule.times;
        ++injected_;
        return true;
    }
    return false;
}

void FaultFileEnv::SetShortReads(uint32_t maxBytes, const std::wstring& pathPart) {
    std::lock_guard<std::mutex> lock(mutex_);
    shortReads_ = Limit{maxBytes, pathPart};
}

void FaultFileEnv::SetShortWrites(uint32_t maxBytes, const std::wstring& pathPart) {
    std::lock_guard<std::mutex> lock(mutex_);
    shortWrites_ = Limit{maxBytes, pathPart};
}

// Replaces the earlier limit and its path part: there is one limit at a time, not one for each
// path.
void FaultFileEnv::SetDiskSpace(uint64_t bytes, const std::wstring& pathPart) {
    std::lock_guard<std::mutex> lock(mutex_);
    space_ = bytes;
    spacePath_ = pathPart;
}

uint64_t FaultFileEnv::GetDiskSpace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return space_;
}

uint64_t FaultFileEnv::GetDiskSpaceFor(const std::wstring& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return PathMatches(path, spacePath_) ? space_ : kUnlimited;
}

// The journal and the recorded flush lengths stay too, so a crash can still be simulated
// afterwards.
void FaultFileEnv::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    rangeRules_.clear();
    shortReads_ = Limit();
    shortWrites_ = Limit();
    space_ = kUnlimited;
    spacePath_.clear();
}

void FaultFileEnv::DropUnflushedData() {
    std::map<std::wstring, int64_t> files;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the lengths out under the lock, so the files are opened without it and a second
        // call finds only what was written since.
        files.swap(flushedSize_);
    }
    for (const auto& [path, size] : files) {
        // Opens through the target, so no rule, counter or journal sees it. kOpenExisting keeps a
        // file deleted in the meantime from being created again.
        auto handle = target()->Open(path, Drovik::kAccessReadWrite, Drovik::kShareReadWrite, Drovik::kOpenExisting,
                                     nullptr);
        // Only ever shortens. A file flushed at 300 bytes and grown to 500 goes back to 300; one
        // already shorter is left alone.
        if (handle && handle->Size() > size) handle->Truncate(size);
    }
}

int FaultFileEnv::Count(FaultOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
}

// Counts failures from FailNth and FailWritesChanging rules; short transfers and a full disk are
// not included.
int FaultFileEnv::InjectedFaults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return injected_;
}

// The caller must hold mutex_, which is not recursive. The operation is counted before any rule is
// looked at, so failed ones are included.
bool FaultFileEnv::MatchRule(FaultOp op, const std::wstring& path, FileError* error) {
    ++counts_[op];
    for (auto& rule : rules_) {
        if (rule.op != op || rule.times == 0 || !PathMatches(path, rule.pathPart)) continue;
        // A rule still skipping uses up one pass, and the search goes on, so a later rule can fail
        // the same operation.
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        if (rule.times > 0) --rule.times;
        ++injected_;
        if (error != nullptr) *error = rule.error;
        return true;
    }
    return false;
}

bool FaultFileEnv::ShouldFail(FaultOp op, const std::wstring& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return MatchRule(op, path, nullptr);
}

uint32_t FaultFileEnv::LimitRead(const std::wstring& path, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shortReads_.maxBytes != 0 && PathMatches(path, shortReads_.pathPart))
        return std::min(count, shortReads_.maxBytes);
    return count;
}

uint32_t FaultFileEnv::LimitWrite(const std::wstring& path, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shortWrites_.maxBytes != 0 && PathMatches(path, shortWrites_.pathPart))
        return std::min(count, shortWrites_.maxBytes);
    return count;
}

void FaultFileEnv::ConsumeSpace(const std::wstring& path, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stops at 0 instead of wrapping around: two threads may each have been allowed the same
    // remaining bytes, because the check and this charge lock separately.
    if (space_ != kUnlimited && PathMatches(path, spacePath_)) space_ = bytes >= space_ ? 0 : space_ - bytes;
}

// Checks and takes the space under one lock, so two growing files cannot both get the same bytes.
bool FaultFileEnv::ReserveSpace(const std::wstring& path, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (space_ == kUnlimited || !PathMatches(path, spacePath_)) return true;
    if (bytes > space_) return false;
    space_ -= bytes;
    return true;
}

void FaultFileEnv::StartJournal() {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.clear();
    journalOn_ = true;
}

size_t FaultFileEnv::JournalLength() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return journal_.size();
}

std::vector<FaultFileEnv::JournalEntry> FaultFileEnv::TakeJournal() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stops logging as it hands the entries over; StartJournal must be called again for more.
    journalOn_ = false;
    return std::move(journal_);
}

void FaultFileEnv::JournalWrite(const std::wstring& path, int64_t offset, const Drovik::FileSlice* slices,
                                size_t count, uint64_t written) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!journalOn_) return;
    int64_t at = offset;
    bool continues = false;
    for (size_t i = 0; i < count && written > 0; ++i) {
        // Logs only what went through, as copies, since the buffers belong to the caller. Slices
        // of 10 and 20 bytes at offset 100 with 15 written give 10 bytes at 100, then 5 at 110
        // marked as continuing.
        const uint64_t part = std::min<uint64_t>(written, slices[i].size);
        // An empty slice leaves no entry and does not make the next one a continuation.
        if (part == 0) continue;
        const auto* bytes = static_cast<const uint8_t*>(slices[i].data);
        journal_.push_back({JournalEntry::kWrite, path, at, std::vector<uint8_t>(bytes, bytes + part), continues});
        continues = true;
        at += static_cast<int64_t>(part);
        written -= part;
    }
}

void FaultFileEnv::Journal(JournalEntry::Kind kind, const std::wstring& path, int64_t offset, const void* bytes,
                           size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!journalOn_) return;
    JournalEntry e{kind, path, offset, {}};
    if (count > 0) e.bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + count);
    journal_.push_back(std::move(e));
}

void FaultFileEnv::NoteFlushed(const std::wstring& path, int64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites the earlier length, whereas NoteWritten only fills in a missing one.
    flushedSize_[path] = size;
}

void FaultFileEnv::NoteWritten(const std::wstring& path, int64_t sizeAtOpen) {
    std::lock_guard<std::mutex> lock(mutex_);
    flushedSize_.emplace(path, sizeAtOpen);  // keeps the length of an earlier flush
}

std::unique_ptr<FileHandle> FaultFileEnv::Open(const std::wstring& path, uint32_t access, uint32_t share,
                                               uint32_t disposition, FileError* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        FileError injected = FileError::kIo;
        // Calls MatchRule directly, as ShouldFail would lose the rule's error. The block ends the
        // lock before the target is asked to open the file.
        if (MatchRule(FaultOp::kOpen, path, &injected)) {
            if (error != nullptr) *error = injected;
            return nullptr;
        }
    }
    auto inner = target()->Open(path, access, share, disposition, error);
    if (!inner) return nullptr;
    return std::make_unique<FaultFileHandle>(this, std::move(inner), path);
}

bool FaultFileEnv::CreateDir(const std::wstring& path) {
    if (ShouldFail(FaultOp::kCreateDir, path)) return false;
    return target()->CreateDir(path);
}

bool FaultFileEnv::DeleteDir(const std::wstring& path) {
    // Directories and files share kDelete, so an n-th deletion is counted across both.
    if (ShouldFail(FaultOp::kDelete, path)) return false;
    return target()->DeleteDir(path);
}

bool FaultFileEnv::DeleteFile(const std::wstring& path) {
    if (ShouldFail(FaultOp::kDelete, path)) return false;
    return target()->DeleteFile(path);
}

bool FaultFileEnv::RenameFile(const std::wstring& from, const std::wstring& to) {
    // Tests both names as one string, so it counts as one operation. The bar cannot occur in a
    // Windows file name, which keeps a part of a name from matching across the join.
    if (ShouldFail(FaultOp::kRename, from + L"|" + to)) return false;
    return target()->RenameFile(from, to);
}

bool FaultFileEnv::GetDiskFreeSize(const std::wstring& path, uint64_t& freeBytes) {
    if (!target()->GetDiskFreeSize(path, freeBytes)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The limit can only lower the real figure, never raise it.
    if (space_ != kUnlimited && PathMatches(path, spacePath_)) freeBytes = std::min(freeBytes, space_);
    return true;
}

}  // namespace CorvaneTest
