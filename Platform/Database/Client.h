// The C++ face of Corvane: header only, beside the bare interfaces of Database.h, which it uses
// and never changes. Everything lives in namespace Drovik::Corvane::Client.
//
//   Ref<T>              holds one reference and gives it back exactly once (scope exit, Reset)
//   Retain(p)           a holder with a new reference to an object you were lent
//   CreateDatabase      a new root in a holder, with the result code
//   Query<T>(db, id)    asks the root for an interface: a holder and the result code
//   ...ObserverBase     the three client observers with empty slots: override what you use
//   ReadResultWaiter    a read-query observer a client thread can wait on (bounded)
//   RecordBuilder       the client form of a record, checked the way QueryStream checks it
//   RecordReader        reads a record that GetRecord wrote into a buffer, every pointer checked
//   ResultString(code)  the text of a result code (exported by the library; ResultCodes.h)
//
//   namespace cv = Drovik::Corvane;
//   auto [db, rc] = cv::Client::CreateDatabase(cv::kDatabaseModeOnDemand, 1);
//   db->Initialize(64 << 20);
//   auto mount = cv::Client::Query<cv::Mount>(db, cv::IID_Mount);
//   if (mount.code != cv::kResultOk) std::printf("%ls\n", cv::ResultString(mount.code));
//
// Failures are never hidden: a failed request leaves the holder empty and gives the code.
// Using a holder after the root it came from was destroyed is the client's fault; holders that
// came from a root holder check it (CORVANE_CLIENT_CHECKS, on unless NDEBUG) and abort with a
// message instead of touching freed memory (without the checks such a holder, when it goes, is
// dropped without a Release). The root destroys its kept services (Mount,
// WriteQuery, Recovery, Timeline) at Uninitialize: give their holders back before.
// docs/api.md describes the life cycle, the threads and the ownership of every buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Database/Database.h"

#if !defined(CORVANE_CLIENT_CHECKS)
#  if defined(NDEBUG)
#    define CORVANE_CLIENT_CHECKS 0
#  else
#    define CORVANE_CLIENT_CHECKS 1
#  endif
#endif

namespace Drovik::Corvane::Client {

namespace Detail {

// A client fault the face can see cheaply: say what it was and stop before memory is misused.
[[noreturn]] inline void Fault(const char* what) {
    std::fprintf(stderr, "Corvane client fault: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Shared by a root's holder and every holder obtained through it; `alive` turns false when the
// root's holder gives back the last reference of the root. Counted by hand (allocated with
// nothrow new), so that no holder operation can throw.
class RootWatch {
public:
    static RootWatch* Create() noexcept { return new (std::nothrow) RootWatch; }
    void Retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Drop() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    bool Alive() const noexcept { return alive_.load(std::memory_order_acquire); }
    void MarkGone() noexcept { alive_.store(false, std::memory_order_release); }

private:
    RootWatch() = default;
    std::atomic<uint32_t> refs_{1};
    std::atomic<bool> alive_{true};
};

}  // namespace Detail

template <class T>
class Ref;

template <class T>
struct Requested;

// Holds one reference to an object of the interface family and gives it back (Release) exactly
// once: when the holder goes, on Reset, or when another reference is moved into it. Movable, not
// copyable; a moved-from holder is empty. Not thread-safe: one holder belongs to one thread at a
// time (the objects themselves may be used from any thread).
template <class T>
class Ref {
    static_assert(std::is_base_of_v<Unknown, T>, "Ref holds objects of the interface family");

public:
    Ref() noexcept = default;
    // Takes over one reference the caller owns (as CreateDatabase and QueryInterface hand out).
    // A holder of a root watches it: holders obtained through it (Query) check it before use.
    explicit Ref(T* object) noexcept : object_(object) {
        if constexpr (std::is_same_v<T, Database>) {
            if (object_ != nullptr) watch_ = Detail::RootWatch::Create();
        }
    }
    Ref(Ref&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)), watch_(std::exchange(other.watch_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Reset();
            object_ = std::exchange(other.object_, nullptr);
            watch_ = std::exchange(other.watch_, nullptr);
        }
        return *this;
    }
    ~Ref() { Reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    // The object (null when empty). The holder keeps its reference.
    T* get() const noexcept {
        CheckRoot();
        return object_;
    }
    T* operator->() const noexcept {
        if (object_ == nullptr) Detail::Fault("an empty holder was used");
        CheckRoot();
        return object_;
    }
    T& operator*() const noexcept { return *operator->(); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives the reference back now; the holder is empty afterwards. Nothing when already empty.
    void Reset() noexcept {
        T* object = std::exchange(object_, nullptr);
        Detail::RootWatch* watch = std::exchange(watch_, nullptr);
        if (object != nullptr) {
            if (watch != nullptr && !watch->Alive()) {
                if (CORVANE_CLIENT_CHECKS) Detail::Fault("a holder was given back after its root was destroyed");
            } else {
                const uint64_t left = object->Release();
                if constexpr (std::is_same_v<T, Database>) {
                    if (left == 0 && watch != nullptr) watch->MarkGone();
                }
            }
        }
        if (watch != nullptr) watch->Drop();
    }
    // Hands the reference over: the caller releases it; the holder is empty afterwards.
    [[nodiscard]] T* Detach() noexcept {
        if (watch_ != nullptr) std::exchange(watch_, nullptr)->Drop();
        return std::exchange(object_, nullptr);
    }

private:
    template <class U>
    friend Requested<U> Query(const Ref<Database>& root, const Guid& id);

    void CheckRoot() const noexcept {
        if (CORVANE_CLIENT_CHECKS && watch_ != nullptr && object_ != nullptr && !watch_->Alive())
            Detail::Fault("a holder was used after its root was destroyed");
    }
    // A holder of an object that came from `root` watches the root.
    void WatchRootOf(const Ref<Database>& root) noexcept {
        if (root.watch_ != nullptr) {
            root.watch_->Retain();
            watch_ = root.watch_;
        }
    }

    template <class U>
    friend class Ref;

    T* object_ = nullptr;
    Detail::RootWatch* watch_ = nullptr;
};

// A holder with a reference of its own to an object you were handed without one: a read result
// kept beyond its callback, a statistics result kept beyond its delivery. Empty for null.
template <class T>
Ref<T> Retain(T* object) noexcept {
    if (object != nullptr) object->AddRef();
    return Ref<T>(object);
}

// What a request gives: the holder (empty on failure) and the result code (0 on success).
//   auto [writer, rc] = Client::Query<WriteQuery>(db, IID_WriteQuery);
template <class T>
struct Requested {
    Ref<T> ref;
    int code = kResultFailed;

    explicit operator bool() const noexcept { return code == kResultOk && ref; }
    T* operator->() const noexcept { return ref.operator->(); }
};

// A new root (reference count 1, not yet initialised) in a holder; the holder's last Release
// destroys it (and uninitialises it first if needed). Code 102 when it cannot be made.
inline Requested<Database> CreateDatabase(DatabaseMode mode, uint32_t number) {
    Requested<Database> r;
    Database* db = nullptr;
    r.code = Corvane::CreateDatabase(db, mode, number);
    if (r.code == kResultOk && db == nullptr) r.code = kResultFailed;
    if (r.code == kResultOk) r.ref = Ref<Database>(db);
    return r;
}

// Asks the root for interface T by its identifier. On success the holder owns the reference the
// root handed out. On failure the holder is empty and the code is the root's (100003 before
// Initialize, 100005 unknown identifier, 127 not permitted in this mode, 102 no memory), or 105
// when the object handed out is not a T (the identifier does not name T; the reference is given
// back), or 104 for a null root.
template <class T>
Requested<T> Query(Database* root, const Guid& id) {
    static_assert(std::is_base_of_v<Unknown, T>, "Query asks for interfaces of the family");
    Requested<T> r;
    if (root == nullptr) {
        r.code = kResultInvalidArgument;
        return r;
    }
    Unknown* out = nullptr;
    r.code = root->QueryInterface(id, out);
    if (r.code != kResultOk) return r;
    if (out == nullptr) {
        r.code = kResultFailed;
        return r;
    }
    T* typed = dynamic_cast<T*>(out);
    if (typed == nullptr) {
        out->Release();
        r.code = kResultNotSupported;
        return r;
    }
    r.ref = Ref<T>(typed);
    return r;
}

// The same through the root's holder: the new holder checks that the root lives while it is used.
template <class T>
Requested<T> Query(const Ref<Database>& root, const Guid& id) {
    Requested<T> r = Query<T>(root.get(), id);
    if (r.ref) r.ref.WatchRootOf(root);
    return r;
}

// ---- observers ----------------------------------------------------------------------------------
// Every slot does nothing; a client overrides the ones it uses. The library calls them on its own
// threads (docs/api.md lists which thread calls which slot and what a slot may do there).

class DatabaseObserverBase : public DatabaseObserver {
public:
    virtual ~DatabaseObserverBase() = default;
    void OnInitialized(Database*) override {}
    void OnStarted(Database*) override {}
    void OnStopped(Database*) override {}
    void OnUninitialized(Database*) override {}
    void OnOverwriteModeChanged(Database*, uint32_t) override {}
    void OnWriterStateChanged(Database*, uint32_t) override {}
    void OnStreamStateChanged(Database*, const StreamId&, void*, uint32_t) override {}
    void OnTimeSyncModeChanged(Database*, uint32_t) override {}
    void OnRetentionTimeChanged(Database*, uint64_t) override {}
    void OnTimelineSwitchChanged(Database*, uint32_t) override {}
    void OnVolumesChanged(Database*) override {}
    void OnVolumeMounted(Database*, const Guid&) override {}
    void OnVolumeUnmounted(Database*, const Guid&) override {}
    void OnError(Database*, uint32_t, uint64_t) override {}
    void OnFileError(Database*, uint32_t, uint64_t) override {}
    void OnBlockOverwritten(Database*, const StreamId&, const Guid&) override {}
    void OnReserved(Database*) override {}
    void OnTimeSync(Database*, const StreamId&, int64_t, uint32_t, uint32_t) override {}
    void OnRecoveryEvent(Database*, uint32_t, uint64_t, const RecoveryRecord&) override {}
};

class ReadQueryObserverBase : public ReadQueryObserver {
public:
    virtual ~ReadQueryObserverBase() = default;
    void OnReadQueryResult(ReadQueryResult*) override {}
};

class StatisticsQueryObserverBase : public StatisticsQueryObserver {
public:
    virtual ~StatisticsQueryObserverBase() = default;
    void OnRecCalendar(StatisticsQueryResult*) override {}
    void OnRecSize(StatisticsQueryResult*) override {}
    void OnRecDuration(StatisticsQueryResult*) override {}
    void OnRecDays(StatisticsQueryResult*) override {}
    void OnTimeline(StatisticsQueryResult*) override {}
    void OnEvent(StatisticsQueryResult*) override {}
};

// A read-query observer that a client thread waits on. Every run of the query (one per Execute
// that started its thread) hands over the query's result; the result stays owned by the query and
// is valid as long as the query lives.
//
//   Client::ReadResultWaiter waiter;
//   reader->SetObserver(&waiter);
//   const uint64_t runs = waiter.Runs();
//   reader->Execute(&condition);
//   ReadQueryResult* result = waiter.WaitAfter(runs, std::chrono::seconds(10));
class ReadResultWaiter final : public ReadQueryObserverBase {
public:
    void OnReadQueryResult(ReadQueryResult* result) override {
        std::lock_guard<std::mutex> hold(mutex_);
        result_ = result;
        ++runs_;
        changed_.notify_all();
    }
    // Runs seen so far.
    uint64_t Runs() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return runs_;
    }
    // The result of the newest run once more than `runs` runs were seen; null when none came
    // within `bound`.
    ReadQueryResult* WaitAfter(uint64_t runs, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!changed_.wait_for(hold, bound, [&] { return runs_ > runs; })) return nullptr;
        return result_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ReadQueryResult* result_ = nullptr;
    uint64_t runs_ = 0;
};

// ---- records ------------------------------------------------------------------------------------

// Payload bytes of an entry of any section.
template <class Entry>
std::span<const uint8_t> PayloadOf(const Entry& entry) noexcept {
    if (entry.payload == nullptr || entry.payloadLength == 0) return {};
    return {entry.payload, static_cast<size_t>(entry.payloadLength)};
}

// The fields of a Section1 entry that carries only a frame kind (bytes 52-53), all else zero.
inline Section1Entry FrameEntry(uint16_t frameKind) noexcept {
    Section1Entry e;
    std::memset(&e, 0, sizeof e);
    e.bytes8[kFrameKindOffset - 8] = static_cast<uint8_t>(frameKind & 0xFF);
    e.bytes8[kFrameKindOffset - 7] = static_cast<uint8_t>(frameKind >> 8);
    return e;
}

// Assembles the client form of a record: the 128-byte header, the entries of the three sections
// and their payloads, with every size, count, mask bit and pointer filled in. Check answers what
// QueryStream answers for the record's shape; the codes that depend on the writer's state (100037
// queues full, 1703 the stream has not started at a key frame, 102 no memory) come only from
// QueryStream.
//
// Payloads given as a span are referenced, not copied: they must stay valid and unchanged until
// the record has been handed to QueryStream (which copies everything). Payloads given as a
// std::vector rvalue are kept by the builder. The record Record() returns is valid until the
// builder is changed or destroyed.
//
//   Client::RecordBuilder b(stream);
//   b.Time(now).Flags(2).AddFrame(kFrameKindKey, frame);
//   const BlobRecord* record = nullptr;
//   if (b.Build(record) == kResultOk) rc = writer->QueryStream(record);
class RecordBuilder {
public:
    static constexpr uint64_t kMaxSection1Entries = 10;
    static constexpr uint64_t kMaxSection2Entries = 50;

    explicit RecordBuilder(const StreamId& stream = StreamId()) : stream_(stream) {}
    RecordBuilder(const RecordBuilder&) = delete;
    RecordBuilder& operator=(const RecordBuilder&) = delete;
    RecordBuilder(RecordBuilder&&) = default;
    RecordBuilder& operator=(RecordBuilder&&) = default;

    RecordBuilder& Stream(const StreamId& stream) {
        stream_ = stream;
        return *this;
    }
    // Milliseconds; never 0.
    RecordBuilder& Time(int64_t time) {
        time_ = time;
        return *this;
    }
    // Record flags, never 0; stored unchanged. 0x01000000 alone (or with 0x02000000) marks a
    // pre-recording record; 0x01000000 also reports the stream state when the record is queued.
    RecordBuilder& Flags(uint32_t flags) {
        flags_ = flags;
        return *this;
    }
    // How long a pre-recording record is kept (ms); all ones keeps the stream's current value.
    RecordBuilder& PreRecordTime(uint64_t ms) {
        preRecordTime_ = ms;
        return *this;
    }
    // The smallest block size (VolumeInfo::MaxBlobDataSizeBytes) of the mounted volumes: a record
    // must stay below a third of it. The default, 32 MiB, is the smallest block size there is.
    RecordBuilder& BlockSize(uint32_t bytes) {
        blockSize_ = bytes;
        return *this;
    }

    // A Section1 entry (at most 10): every field as given, payload length and pointer from the
    // payload.
    RecordBuilder& AddSection1(const Section1Entry& fields, std::span<const uint8_t> payload) {
        Add(s1_, fields, payload);
        return *this;
    }
    RecordBuilder& AddSection1(const Section1Entry& fields, std::vector<uint8_t>&& payload) {
        return AddSection1(fields, Keep(std::move(payload)));
    }
    // A Section1 entry that carries only a frame kind (kFrameKindKey = 2 for a key frame).
    RecordBuilder& AddFrame(uint16_t frameKind, std::span<const uint8_t> payload) {
        return AddSection1(FrameEntry(frameKind), payload);
    }
    RecordBuilder& AddFrame(uint16_t frameKind, std::vector<uint8_t>&& payload) {
        return AddSection1(FrameEntry(frameKind), std::move(payload));
    }
    // A Section2 entry (at most 50; played back only for streams read with Section2).
    RecordBuilder& AddSection2(const Section2Entry& fields, std::span<const uint8_t> payload) {
        Add(s2_, fields, payload);
        return *this;
    }
    RecordBuilder& AddSection2(const Section2Entry& fields, std::vector<uint8_t>&& payload) {
        return AddSection2(fields, Keep(std::move(payload)));
    }
    // A Section3 entry (played back when the condition asks for Section3).
    RecordBuilder& AddSection3(const Section3Entry& fields, std::span<const uint8_t> payload) {
        Add(s3_, fields, payload);
        return *this;
    }
    RecordBuilder& AddSection3(const Section3Entry& fields, std::vector<uint8_t>&& payload) {
        return AddSection3(fields, Keep(std::move(payload)));
    }
    // Removes every entry and the payloads the builder kept; stream, time, flags stay.
    RecordBuilder& ClearSections() {
        s1_.clear();
        s2_.clear();
        s3_.clear();
        kept_.clear();
        return *this;
    }

    // Bytes of the record in client form: 128 + every entry (72/40/32) + every payload.
    uint64_t MemorySize() const noexcept {
        return sizeof(BlobRecord) + SectionBytes(s1_) + SectionBytes(s2_) + SectionBytes(s3_);
    }

    // 0 when QueryStream takes a record of this shape, else the code it answers: 104 for time or
    // flags 0, the null stream (null Guid and channel 0), neither Section1 nor Section2 entries,
    // more than 10 Section1 or 50 Section2 entries, or a record of a third of the block size or more.
    int Check() const noexcept {
        if (time_ == 0 || flags_ == 0 || stream_.IsNull()) return kResultInvalidArgument;
        if (s1_.empty() && s2_.empty()) return kResultInvalidArgument;
        if (s1_.size() > kMaxSection1Entries || s2_.size() > kMaxSection2Entries) return kResultInvalidArgument;
        if (MemorySize() >= blockSize_ / 3) return kResultInvalidArgument;
        return kResultOk;
    }

    // The record as assembled, whether Check accepts it or not.
    const BlobRecord& Record() noexcept {
        std::memset(static_cast<void*>(&header_), 0, sizeof header_);
        header_.size = sizeof(BlobRecord);
        header_.streamGuid = stream_.guid;
        header_.channel = stream_.channel;
        header_.time = time_;
        header_.flags = flags_;
        header_.preRecordTime = preRecordTime_;
        Link(s1_, kMaskSection1, header_.section1, header_.section1Size, header_.section1Count);
        Link(s2_, kMaskSection2, header_.section2, header_.section2Size, header_.section2Count);
        Link(s3_, kMaskSection3, header_.section3, header_.section3Size, header_.section3Count);
        return header_;
    }

    // Check, then the record: 0 with `out` pointing at Record(); otherwise Check's code and `out`
    // unchanged.
    int Build(const BlobRecord*& out) noexcept {
        const int rc = Check();
        if (rc == kResultOk) out = &Record();
        return rc;
    }

private:
    template <class Entry>
    static void Add(std::vector<Entry>& entries, const Entry& fields, std::span<const uint8_t> payload) {
        Entry e = fields;
        e.payloadLength = payload.size();
        e.payload = payload.empty() ? nullptr : payload.data();
        entries.push_back(e);
    }
    std::span<const uint8_t> Keep(std::vector<uint8_t>&& payload) {
        // Moving a vector keeps its buffer, so earlier spans stay valid as kept_ grows.
        kept_.push_back(std::move(payload));
        return kept_.back();
    }
    template <class Entry>
    static uint64_t SectionBytes(const std::vector<Entry>& entries) noexcept {
        uint64_t n = entries.size() * sizeof(Entry);
        for (const Entry& e : entries) n += e.payloadLength;
        return n;
    }
    template <class Entry>
    void Link(const std::vector<Entry>& entries, uint32_t bit, const Entry*& at, uint64_t& size,
              uint64_t& count) noexcept {
        if (entries.empty()) return;
        header_.mask |= bit;
        at = entries.data();
        size = SectionBytes(entries);
        count = entries.size();
    }

    StreamId stream_;
    int64_t time_ = 0;
    uint32_t flags_ = 0;
    uint64_t preRecordTime_ = ~uint64_t{0};
    uint32_t blockSize_ = kBlockSize32MiB;
    std::vector<Section1Entry> s1_;
    std::vector<Section2Entry> s2_;
    std::vector<Section3Entry> s3_;
    std::vector<std::vector<uint8_t>> kept_;
    BlobRecord header_{};
};

// Reads a record: the one GetRecord wrote into a buffer (Open checks that the header, every entry
// and every payload lie inside the buffer, so a damaged buffer is refused rather than read beyond),
// or a record in memory whose pointers are trusted. Entries and payloads are views into the buffer
// or record: valid until it is changed (the next GetRecord into the same buffer) or freed.
//
//   SerialBuffer buffer;
//   Client::RecordReader r;
//   if (result->GetRecord(buffer) == kResultOk && r.Open(buffer) == kResultOk)
//       for (const Section1Entry& e : r.Section1()) Show(r.Time(), FrameKindOf(e), PayloadOf(e));
class RecordReader {
public:
    RecordReader() { std::memset(static_cast<void*>(&header_), 0, sizeof header_); }
    explicit RecordReader(const BlobRecord& record) : header_(record), open_(true) {}

    // 0, or 1507 when the buffer does not hold a whole record (the reader is then empty).
    int Open(const SerialBuffer& buffer) noexcept {
        open_ = false;
        std::memset(static_cast<void*>(&header_), 0, sizeof header_);
        const uint8_t* base = buffer.GetBuffer();
        const size_t size = buffer.GetSize();
        if (base == nullptr || size < sizeof(BlobRecord)) return kResultBadHeader;
        BlobRecord h;
        std::memcpy(static_cast<void*>(&h), base, sizeof h);
        if (h.size != sizeof(BlobRecord) ||
            !SectionInside(base, size, h.mask, kMaskSection1, h.section1, h.section1Size, h.section1Count) ||
            !SectionInside(base, size, h.mask, kMaskSection2, h.section2, h.section2Size, h.section2Count) ||
            !SectionInside(base, size, h.mask, kMaskSection3, h.section3, h.section3Size, h.section3Count))
            return kResultBadHeader;
        header_ = h;
        open_ = true;
        return kResultOk;
    }

    bool IsOpen() const noexcept { return open_; }
    const BlobRecord& Header() const noexcept { return header_; }
    StreamId Stream() const { return StreamId(header_.streamGuid, header_.channel); }
    int64_t Time() const noexcept { return header_.time; }
    uint32_t Flags() const noexcept { return header_.flags; }
    uint32_t Mask() const noexcept { return header_.mask; }
    // The first Section1 entry has frame kind 2.
    bool IsKeyFrame() const noexcept {
        const auto s1 = Section1();
        return !s1.empty() && FrameKindOf(s1[0]) == kFrameKindKey;
    }
    // The entries of each section; empty when the record does not carry it.
    std::span<const Section1Entry> Section1() const noexcept {
        return Entries(kMaskSection1, header_.section1, header_.section1Size, header_.section1Count);
    }
    std::span<const Section2Entry> Section2() const noexcept {
        return Entries(kMaskSection2, header_.section2, header_.section2Size, header_.section2Count);
    }
    std::span<const Section3Entry> Section3() const noexcept {
        return Entries(kMaskSection3, header_.section3, header_.section3Size, header_.section3Count);
    }

private:
    template <class Entry>
    std::span<const Entry> Entries(uint32_t bit, const Entry* at, uint64_t size, uint64_t count) const noexcept {
        if (!open_ || (header_.mask & bit) == 0 || size == 0 || at == nullptr) return {};
        return {at, static_cast<size_t>(count)};
    }
    // A present section lies inside the buffer: its entries (aligned), then each payload.
    template <class Entry>
    static bool SectionInside(const uint8_t* base, size_t bufferSize, uint32_t mask, uint32_t bit, const Entry* at,
                              uint64_t size, uint64_t count) noexcept {
        if ((mask & bit) == 0 || size == 0 || at == nullptr) return true;  // not carried
        const uintptr_t begin = reinterpret_cast<uintptr_t>(base);
        const uintptr_t end = begin + bufferSize;
        const uintptr_t p = reinterpret_cast<uintptr_t>(at);
        if (p < begin || p > end || p % alignof(Entry) != 0) return false;
        if (count > (end - p) / sizeof(Entry) || count * sizeof(Entry) > size) return false;
        for (uint64_t i = 0; i < count; ++i) {
            const Entry& e = at[i];
            if (e.payloadLength == 0) continue;
            const uintptr_t q = reinterpret_cast<uintptr_t>(e.payload);
            if (q < begin || q > end || e.payloadLength > end - q) return false;
        }
        return true;
    }

    BlobRecord header_;
    bool open_ = false;
};

}  // namespace Drovik::Corvane::Client
