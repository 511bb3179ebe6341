/*
 * Gives the playback tests their recorded data, the comparison of what is read back, and a small
 * database to run both on. MakePlan builds records with predictable contents, and a plan serves
 * twice: Record or Feed hands its records to the rig's writer, and Delivered later checks a
 * playback against the same plan. Play runs a query, waits on a ResultWaiter for its result, and
 * ReadAll walks that result, where CopyRecord detaches each record from the shared buffer so that
 * it can be compared afterwards. The rig holds one root object, the schemas, and at most one
 * writer, which is created on demand. Copies of a plan share their records through pointers, so a
 * change made to a record through one copy shows in the others.
 */
#include "support/PlaybackFixture.h"

#include <algorithm>
#include <cstring>

#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/SchemaFixture.h"

namespace CorvaneTest {

using namespace Drovik;
using namespace Drovik::Corvane;

// ---- plans ------------------------------------------------------------------------------------------

Plan MakePlan(const StreamId& stream, int64_t begin, int64_t step, size_t count, size_t gop, size_t size,
              bool withSection2, bool withSection3) {
    // For begin 1000, step 40, gop 3 and size 100 the records are: 1000 key 100 bytes, 1040 delta
    // 137, 1080 delta 123, 1120 key 109. A gop of 0 makes each record a key frame.
    Plan plan;
    BlobRecordBuilder b(stream);
    // Ties the contents to the stream, so that a record played from another stream tends to differ
    // in its payload too. Data1 2 and channel 1 give 1954 + 131 = 2085; the arithmetic is unsigned
    // and may wrap.
    const uint32_t streamSeed = stream.guid.Data1 * 977u + stream.channel * 131u;
    for (size_t i = 0; i < count; ++i) {
        PlannedRecord r;
        r.stream = stream;
        r.time = begin + static_cast<int64_t>(i) * step;
        r.key = gop == 0 || i % gop == 0;
        // Lengths vary from size to size + 50, so that neighbouring records differ in length and a
        // wrong offset or a swapped record shows up.
        const size_t length = size + (i * 37) % 51;
        // Goes up by 3 per record: with a stream seed of 2085 the records use 2086, 2089, 2092 and
        // so on.
        const uint32_t seed = streamSeed + static_cast<uint32_t>(i) * 3u + 1u;
        // The one builder is reused, so Clear has to come first or parts of the previous record
        // would carry over.
        b.Clear().Time(r.time).Flags(2);
        if (r.key)
            b.KeyFrame(length, seed);
        else
            b.DeltaFrame(length, seed);
        // Lengths run from 20 to 26 and the entry's fields follow the index, so records can be
        // told apart by this section too. The uint8_t field wraps after 255.
        if (withSection2)
            b.Section2(PatternPayload(20 + i % 7, seed + 11), static_cast<uint8_t>(i), static_cast<uint32_t>(i * 3),
                       uint64_t{0x1122334455667788} + i, i * 5);
        if (withSection3) b.Section3(PatternPayload(12 + i % 5, seed + 17), static_cast<uint8_t>(i + 1), static_cast<uint32_t>(i * 7));
        // Held by shared pointer: copying a plan, as MergeOrder does, copies the pointer and not
        // the record.
        r.record = std::make_shared<OwnedBlobRecord>(b.Build());
        plan.push_back(std::move(r));
    }
    return plan;
}

// Joins the plans into the order in which playback is expected: by time, then by stream. With A <
// B and both at 1000 and 1040, forward gives A1000 B1000 A1040 B1040.
Plan MergeOrder(const std::vector<Plan>& plans, bool forward) {
    Plan all;
    for (const Plan& p : plans) all.insert(all.end(), p.begin(), p.end());
    // A stable sort keeps records of the same stream and time in the order of their plan, which
    // the comparison itself leaves open.
    std::stable_sort(all.begin(), all.end(), [](const PlannedRecord& a, const PlannedRecord& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.stream < b.stream;
    });
    // Backward is the exact mirror of forward, so records with equal times change places as well:
    // B1040 A1040 B1000 A1000.
    if (!forward) std::reverse(all.begin(), all.end());
    return all;
}

// Moves the records from index `from` to the end by `ms`, which opens a gap when positive; a
// `from` past the end changes nothing.
void ShiftFrom(Plan& plan, size_t from, int64_t ms) {
    for (size_t i = from; i < plan.size(); ++i) {
        plan[i].time += ms;
        // The header is what gets written and compared, so it must move along with the plan's own
        // time. The record is shared: a merged copy made earlier sees the new header time but
        // keeps its old `time` and order, so shift before merging.
        plan[i].record->header().time = plan[i].time;
    }
}

// ---- records ----------------------------------------------------------------------------------------

namespace {

// A pointer of the record must lie inside the buffer, with `bytes` bytes after it.
bool Inside(const uint8_t* base, size_t size, const void* p, uint64_t bytes) {
    // With a size of 200, a pointer at offset 190 has room for 10 bytes but not 11; offset 200
    // passes with 0 bytes.
    const auto* q = static_cast<const uint8_t*>(p);
    if (q < base || q > base + size) return false;
    // Compared with what is left rather than by adding `bytes` to the pointer, so a huge length
    // cannot wrap around and pass.
    return bytes <= static_cast<uint64_t>(base + size - q);
}

// Copies one section's entries and payloads out of the buffer, with payloads[i] belonging to
// out[i]. At the first pointer that leads outside it sets `error` and stops; the entries copied
// before that stay.
template <typename Entry>
void CopyEntries(const uint8_t* base, size_t size, const Entry* entries, uint64_t count, std::vector<Entry>& out,
                 std::vector<std::vector<uint8_t>>& payloads, std::string& error) {
    // An empty section has nothing to check, so its pointer may hold anything.
    if (count == 0) return;
    if (entries == nullptr || !Inside(base, size, entries, count * sizeof(Entry))) {
        error = "entries outside the buffer";
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        Entry e;
        // Copied bytewise, so the entry need not be aligned within the buffer.
        std::memcpy(&e, reinterpret_cast<const uint8_t*>(entries) + i * sizeof(Entry), sizeof e);
        // Must precede the copy below, which reads through this pointer. An entry without payload
        // skips the test and gets an empty vector, keeping both lists in step.
        if (e.payloadLength > 0 && !Inside(base, size, e.payload, e.payloadLength)) {
            error = "payload outside the buffer";
            return;
        }
        payloads.emplace_back(e.payload, e.payload + e.payloadLength);
        // The payload now lives in `payloads`; the old address would point into a buffer that the
        // next GetRecord reuses.
        e.payload = nullptr;
        out.push_back(e);
    }
}

}  // namespace

// Makes a deep copy that outlives the buffer. The record's section pointers are real addresses
// inside the buffer, so the copy has to be made before the buffer is filled again or moved.
// Problems end up in `error`, which SameRecord and SameAsSent look at first.
PlayedRecord CopyRecord(const SerialBuffer& buffer) {
    PlayedRecord r;
    const uint8_t* base = buffer.GetBuffer();
    const size_t size = buffer.GetSize();
    // Without a full header nothing else can be read, so the remaining fields keep their defaults.
    if (base == nullptr || size < sizeof(BlobRecord)) {
        r.error = "buffer smaller than a record header";
        return r;
    }
    std::memcpy(static_cast<void*>(&r.header), base, sizeof r.header);
    // The three calls share one error text: a later failing section replaces an earlier message,
    // but a good one does not clear it.
    CopyEntries(base, size, r.header.section1, r.header.section1Count, r.s1, r.p1, r.error);
    CopyEntries(base, size, r.header.section2, r.header.section2Count, r.s2, r.p2, r.error);
    CopyEntries(base, size, r.header.section3, r.header.section3Count, r.s3, r.p3, r.error);
    // Cleared only after the sections are copied, since the calls above read through these
    // pointers.
    r.header.section1 = nullptr;
    r.header.section2 = nullptr;
    r.header.section3 = nullptr;
    r.stream = StreamId(r.header.streamGuid, r.header.channel);
    r.time = r.header.time;
    r.mask = r.header.mask;
    return r;
}

namespace {

// Hands back a copy, so that the comparison works on a plain value and not on the header field
// itself.
template <typename T>
T Value(T v) {
    return v;
}

::testing::AssertionResult Fail(const PlayedRecord& got, const std::string& what) {
    return ::testing::AssertionFailure() << "record at " << got.time << ": " << what;
}

}  // namespace

::testing::AssertionResult SameRecord(const PlayedRecord& got, const OwnedBlobRecord& want, bool section1,
                                      bool section2, bool section3) {
    // Comes first because a record that failed to copy may have a default header or incomplete
    // lists, and the checks below would report a misleading difference.
    if (!got.error.empty()) return Fail(got, got.error);
    const BlobRecord& w = want.record();
    const BlobRecord& g = got.header;
    if (Value(g.size) != 128u) return Fail(got, "size " + std::to_string(g.size));
    if (g.streamGuid != w.streamGuid || g.channel != w.channel) return Fail(got, "another stream");
    if (g.time != w.time) return Fail(got, "time " + std::to_string(g.time) + " instead of " + std::to_string(w.time));
    if (g.flags != w.flags) return Fail(got, "flags");
    if (g.preRecordTime != 0) return Fail(got, "pre-recording time not 0");
    // A section is expected when the caller asked for it and the record has entries there; asking
    // for one that was not recorded is no failure.
    const bool s1 = section1 && !want.section1().empty();
    const bool s2 = section2 && !want.section2().empty();
    const bool s3 = section3 && !want.section3().empty();
    // Built from the expected sections, not taken from the recorded mask: a record with all three
    // sections, read without Section2, must show the bits of Section1 and Section3 alone.
    const uint32_t mask = (s1 ? kMaskSection1 : 0) | (s2 ? kMaskSection2 : 0) | (s3 ? kMaskSection3 : 0);
    if (g.mask != mask) return Fail(got, "mask " + std::to_string(g.mask) + " instead of " + std::to_string(mask));

    // An unexpected section must be empty. The count also has to match before the loop, which uses
    // the same index for both sides.
    if (got.s1.size() != (s1 ? want.section1().size() : 0)) return Fail(got, "Section1 count");
    if (s1 && g.section1Size != w.section1Size) return Fail(got, "Section1 size");
    for (size_t i = 0; i < got.s1.size(); ++i) {
        const Section1Entry& a = got.s1[i];
        const Section1Entry& b = want.section1()[i];
        if (a.byte0 != b.byte0 || a.value4 != b.value4 || std::memcmp(a.bytes8, b.bytes8, sizeof a.bytes8) != 0 ||
            a.payloadLength != b.payloadLength)
            return Fail(got, "Section1 entry " + std::to_string(i));
        // The section number passed to payload counts from 1. Payloads are compared apart from the
        // entries because the copied entries have their pointers cleared.
        if (got.p1[i] != want.payload(1, i)) return Fail(got, "Section1 payload " + std::to_string(i));
    }
    if (got.s2.size() != (s2 ? want.section2().size() : 0)) return Fail(got, "Section2 count");
    if (s2 && g.section2Size != w.section2Size) return Fail(got, "Section2 size");
    for (size_t i = 0; i < got.s2.size(); ++i) {
        const Section2Entry& a = got.s2[i];
        const Section2Entry& b = want.section2()[i];
        if (a.byte0 != b.byte0 || a.value4 != b.value4 || a.value8 != b.value8 || a.value16 != b.value16 ||
            a.payloadLength != b.payloadLength)
            return Fail(got, "Section2 entry " + std::to_string(i));
        if (got.p2[i] != want.payload(2, i)) return Fail(got, "Section2 payload " + std::to_string(i));
    }
    if (got.s3.size() != (s3 ? want.section3().size() : 0)) return Fail(got, "Section3 count");
    if (s3 && g.section3Size != w.section3Size) return Fail(got, "Section3 size");
    for (size_t i = 0; i < got.s3.size(); ++i) {
        const Section3Entry& a = got.s3[i];
        const Section3Entry& b = want.section3()[i];
        if (a.byte0 != b.byte0 || a.value8 != b.value8 || a.payloadLength != b.payloadLength)
            return Fail(got, "Section3 entry " + std::to_string(i));
        if (got.p3[i] != want.payload(3, i)) return Fail(got, "Section3 payload " + std::to_string(i));
    }
    return ::testing::AssertionSuccess();
}

namespace {

// Section `i` of `sent` against what was played back, when it is expected back.
template <typename Entry, typename Same>
::testing::AssertionResult SameSection(const PlayedRecord& got, int i, const Entry* entries, uint64_t count,
                                       uint64_t playedSize, const std::vector<Entry>& played,
                                       const std::vector<std::vector<uint8_t>>& payloads, Same same) {
    // `i` counts from 0 here, the names in the messages from 1.
    const std::string name = "Section" + std::to_string(i + 1);
    // Checked before the loop, so that played[k] and payloads[k] exist for each k below count.
    if (played.size() != count) return Fail(got, name + " count " + std::to_string(played.size()));
    // The section size is worked out anew as the entries plus their payloads: two entries with 10
    // and 20 bytes must give 2 * sizeof(Entry) + 30.
    uint64_t size = count * sizeof(Entry);
    for (uint64_t k = 0; k < count; ++k) {
        const Entry& want = entries[k];
        // `same` covers the fields particular to the entry type; the length is common to the three
        // types and checked here.
        if (!same(played[k], want) || played[k].payloadLength != want.payloadLength)
            return Fail(got, name + " entry " + std::to_string(k));
        const uint8_t* p = want.payload;
        if (payloads[k] != std::vector<uint8_t>(p, p + (want.payloadLength != 0 ? want.payloadLength : 0)))
            return Fail(got, name + " payload " + std::to_string(k));
        size += want.payloadLength;
    }
    if (playedSize != size) return Fail(got, name + " size " + std::to_string(playedSize));
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult SameAsSent(const PlayedRecord& got, const BlobRecord& sent, uint32_t sections) {
    // Like SameRecord, but against the raw record handed to the writer, whose mask, sizes and
    // pointers may disagree with each other. `sections` holds the mask bits the reader asked for.
    if (!got.error.empty()) return Fail(got, got.error);
    const BlobRecord& g = got.header;
    if (Value(g.size) != 128u) return Fail(got, "size " + std::to_string(g.size));
    if (g.streamGuid != sent.streamGuid || g.channel != sent.channel) return Fail(got, "another stream");
    if (g.time != sent.time) return Fail(got, "time " + std::to_string(g.time) + " instead of " + std::to_string(sent.time));
    if (g.flags != sent.flags) return Fail(got, "flags");
    if (g.preRecordTime != 0) return Fail(got, "pre-recording time not 0");
    // A section comes back only if it was asked for, its bit is set in the sent mask, and its
    // size, pointer and count are all non-zero. A set bit with a count of 0, for instance, must be
    // gone from the played mask.
    auto back = [&](uint32_t bit, const void* entries, uint64_t size, uint64_t count) {
        return (sections & bit) != 0 && (sent.mask & bit) != 0 && size != 0 && entries != nullptr && count != 0;
    };
    const bool s1 = back(kMaskSection1, sent.section1, sent.section1Size, sent.section1Count);
    const bool s2 = back(kMaskSection2, sent.section2, sent.section2Size, sent.section2Count);
    const bool s3 = back(kMaskSection3, sent.section3, sent.section3Size, sent.section3Count);
    // kMaskPreRecordAged is carried over from the sent mask whichever sections were asked for;
    // other bits outside the three sections are not expected back.
    const uint32_t mask = (s1 ? kMaskSection1 : 0) | (s2 ? kMaskSection2 : 0) | (s3 ? kMaskSection3 : 0) |
                          (sent.mask & kMaskPreRecordAged);
    if (g.mask != mask) return Fail(got, "mask " + std::to_string(g.mask) + " instead of " + std::to_string(mask));
    if (s1) {
        // The size is compared with the one SameSection computes, not with the one in the sent
        // header.
        auto r = SameSection(got, 0, sent.section1, sent.section1Count, g.section1Size, got.s1, got.p1,
                             [](const Section1Entry& a, const Section1Entry& b) {
                                 return a.byte0 == b.byte0 && a.value4 == b.value4 &&
                                        std::memcmp(a.bytes8, b.bytes8, sizeof a.bytes8) == 0;
                             });
        if (!r) return r;
    }
    if (s2) {
        auto r = SameSection(got, 1, sent.section2, sent.section2Count, g.section2Size, got.s2, got.p2,
                             [](const Section2Entry& a, const Section2Entry& b) {
                                 return a.byte0 == b.byte0 && a.value4 == b.value4 && a.value8 == b.value8 &&
                                        a.value16 == b.value16;
                             });
        if (!r) return r;
    }
    if (s3) {
        auto r = SameSection(got, 2, sent.section3, sent.section3Count, g.section3Size, got.s3, got.p3,
                             [](const Section3Entry& a, const Section3Entry& b) {
                                 return a.byte0 == b.byte0 && a.value8 == b.value8;
                             });
        if (!r) return r;
    }
    return ::testing::AssertionSuccess();
}

// ---- observers --------------------------------------------------------------------------------------

void ResultWaiter::OnReadQueryResult(ReadQueryResult* result) {
    // Notified under the lock: once a waiter sees the result, this call no longer touches the object.
    std::lock_guard<std::mutex> hold(mutex_);
    // Results are kept in order of arrival and not removed here, so Count and WaitFor work with
    // the total since the waiter was made.
    results_.push_back(result);
    cond_.notify_all();
}

// Returns false when the time runs out first. `count` is a total: to wait for a second result pass
// 2, not 1 again.
bool ResultWaiter::WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition is tested before sleeping too, so a result that came in before this call is
    // not missed.
    return cond_.wait_for(hold, limit, [&] { return results_.size() >= count; });
}

size_t ResultWaiter::Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return results_.size();
}

// Null until the first result has arrived, so call WaitFor first.
ReadQueryResult* ResultWaiter::Last() {
    std::lock_guard<std::mutex> hold(mutex_);
    return results_.empty() ? nullptr : results_.back();
}

// Recorded in the same way as a file error, so a non-zero context is read as the address of a path
// here too.
void CapturingErrorHandler::ReportError(const char* source, int /*line*/, uint32_t code, uint64_t context) {
    ReportFileError(source, 0, code, context);
}

void CapturingErrorHandler::ReportFileError(const char* source, int /*line*/, uint32_t code, uint64_t context) {
    Report r{source ? source : "", code, {}};
    // A non-zero context must be the address of a live std::wstring. The text is copied during the
    // call, so the reporter may drop its string afterwards; with 0 the path stays empty.
    if (context != 0) r.path = *reinterpret_cast<const std::wstring*>(context);
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.push_back(r);
}

// Returns a copy, so a test can go through it while other threads go on reporting.
std::vector<CapturingErrorHandler::Report> CapturingErrorHandler::Reports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
}

size_t CapturingErrorHandler::Count(uint32_t code) {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<size_t>(std::count_if(reports_.begin(), reports_.end(), [&](const Report& r) { return r.code == code; }));
}

void CapturingErrorHandler::Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.clear();
}

// The records delivered are exactly `want`, in that order. Streams in `withSection2` are compared
// with their Section2, every stream with Section3 when `withSection3`.
::testing::AssertionResult Delivered(const Playback& got, const Plan& want, const std::vector<StreamId>& withSection2,
                                     bool withSection3) {
    // Compares the common part before the counts, so a missing record in the middle is reported at
    // the place where the order first breaks and not just as a wrong total.
    for (size_t i = 0; i < std::min(got.records.size(), want.size()); ++i) {
        const bool s2 = std::find(withSection2.begin(), withSection2.end(), want[i].stream) != withSection2.end();
        auto same = SameRecord(got.records[i], *want[i].record, true, s2, withSection3);
        if (!same) return ::testing::AssertionFailure() << "record " << i << " of " << want.size() << ": " << same.message();
    }
    if (got.records.size() != want.size())
        return ::testing::AssertionFailure() << got.records.size() << " records delivered, " << want.size() << " recorded";
    // Holds the codes of GetRecord other than success and kResultNoCurrentRecord; such a failure
    // adds no record, so it is checked separately.
    if (!got.getCodes.empty()) return ::testing::AssertionFailure() << "GetRecord failed with " << got.getCodes[0];
    return ::testing::AssertionSuccess();
}

// Walks a result from its current record until Next fails or `limit` records are reached. The
// limit is tested after a record is taken, so 0 still takes one. endCode is set only when Next
// ends the walk.
Playback ReadAll(ReadQueryResult* result, size_t limit, bool getRecords) {
    Playback p;
    if (result == nullptr) return p;
    SerialBuffer buffer;
    bool first = true;
    for (;;) {
        // Counts without fetching: with three records `current` becomes 1, 2 and 3, then the Next
        // that fails ends the loop.
        if (!getRecords) {
            // The record made current by the query's own first Next, then one per Next.
            ++p.current;
            if (p.current >= limit) break;
            const int rc = result->Next();
            if (rc != kResultOk) {
                p.endCode = rc;
                break;
            }
            continue;
        }
        // Fetched before the first Next, because the query has already moved to its first record;
        // calling Next first would skip it.
        const int got = result->GetRecord(buffer);
        if (got == kResultOk) ++p.current;
        // Kept apart because kResultNoCurrentRecord is not listed in getCodes; firstGet lets a
        // test see that the result had no record at the start.
        if (first) p.firstGet = got;
        first = false;
        if (got == kResultOk)
            p.records.push_back(CopyRecord(buffer));
        else if (got != kResultNoCurrentRecord)
            p.getCodes.push_back(got);
        if (p.records.size() >= limit) break;
        const int rc = result->Next();
        if (rc != kResultOk) {
            p.endCode = rc;
            break;
        }
    }
    return p;
}

// The vector's order has no bearing on the playback order the tests expect, which MergeOrder
// defines by time and stream.
ReadCondition Condition(const std::vector<StreamId>& streams, int64_t begin, int64_t end, bool forward) {
    ReadCondition c;
    c.Streams.insert(streams.begin(), streams.end());
    c.BeginTime = begin;
    c.EndTime = end;
    c.Forward = forward ? 1 : 0;
    c.Options = 1;
    return c;
}

// ---- the rig ----------------------------------------------------------------------------------------

PlaybackRig::PlaybackRig(uint32_t mode, uint32_t databaseNumber)
    : mode_(mode), kind_(StorageKindOfMode(mode)), databaseNumber_(databaseNumber) {
    // The rig takes its own reference and gives it back in the destructor. The observer is a
    // member of the rig, so it lives until after that Release.
    root_ = new DatabaseImpl(mode, databaseNumber);
    root_->AddRef();
    root_->SetObserver(&observer_);
    root_->Initialize(uint64_t{1} << 28);
    schemas_ = root_->GetSchemaManager();
    // Depending on the mode the root may offer no schema manager. The rig then makes its own, and
    // this flag tells NewQuery which way to create queries.
    rootOwnsAllocator_ = schemas_ != nullptr;
    if (!rootOwnsAllocator_) {
        ownSchemas_ = std::make_unique<SchemaManager>(kind_);
        schemas_ = ownSchemas_.get();
    }
}

PlaybackRig::~PlaybackRig() {
    // The order matters: the writer was built on the root and the schemas, so it goes first, then
    // the root is shut down and released, and the rig's own schemas go last.
    FlushWriter();
    root_->Uninitialize(0);
    root_->Release();
    ownSchemas_.reset();
}

ErrorHandler* PlaybackRig::errors() { return root_->GetErrorHandler(); }

VolumeInfo PlaybackRig::AddVolume(uint32_t blockCount, uint32_t blockSize) {
    VolumeSpec layout;
    // The number goes up with each call, even one that fails later, so no two volumes share a
    // folder.
    layout.path = dir_.Sub(L"vol" + std::to_wstring(++volumeCount_));
    layout.kind = kind_;
    layout.databaseNumber = databaseNumber_;
    layout.blockSize = blockSize;
    // Only the preallocated modes get a block count; in the others the argument is ignored and 0
    // is passed.
    const bool preallocated = mode_ == kDatabaseModePreallocated || mode_ == kDatabaseModePreallocatedReserved;
    layout.blockCount = preallocated ? blockCount : 0;
    layout.blockFiles = true;
    VolumeInfo info;
    // A failure here or in LoadSchema gives a default VolumeInfo, which the caller has to check
    // for.
    if (!MakeVolume(layout, &info)) return VolumeInfo();
    info.AllAvs = 1;
    if (schemas_->LoadSchema(info) != 0) return VolumeInfo();
    // The new volume may have another block size, so a writer that is already open must work out
    // its limit again.
    if (writer_) writer_->RefreshBlockSizeLimit();
    return info;
}

std::wstring PlaybackRig::DataFolder(const VolumeInfo& volume) const {
    std::wstring out;
    BuildDataFolder(kind_, volume.Path, out);
    return out;
}

// Creates the writer on first use, and again after FlushWriter. The reference returned is good
// only until the next FlushWriter.
WriteQueryImpl& PlaybackRig::writer() {
    if (writer_ == nullptr) {
        writer_ = new WriteQueryImpl(root_, errors(), schemas_, nullptr);
        writer_->AddRef();
        writer_->SetObserver(static_cast<WriteQueryImplObserver*>(root_));
    }
    return *writer_;
}

void PlaybackRig::FlushWriter() {
    if (writer_ == nullptr) return;
    // Releases until the count reaches 0, so the writer is gone on return even if something else
    // still held a reference. Such a holder must not use its pointer afterwards.
    while (static_cast<WriteQuery*>(writer_)->Release() != 0) {
    }
    writer_ = nullptr;
}

void PlaybackRig::SetOverwriteMode(uint32_t value) {
    // The Locked setters expect the caller to hold the root's lock, here for the whole call.
    CsLocker hold(root_->GetLock());
    root_->StoreOverwriteModeLocked(value);
}

// Writes the plans as one stream of records in time order. It stops at the first refusal, with the
// earlier records already handed over and the writer still open; `code` is set only in that case.
bool PlaybackRig::Record(const std::vector<Plan>& plans, bool flush, int* code) {
    const Plan all = MergeOrder(plans, true);
    WriteQueryImpl& w = writer();
    for (const PlannedRecord& r : all) {
        const int rc = w.QueryStream(r.record->get());
        if (rc != kResultOk) {
            if (code) *code = rc;
            return false;
        }
    }
    // Without the flush the writer stays open, and a later Record or Feed continues with it.
    if (flush) FlushWriter();
    return true;
}

// Hands the records over exactly in the order given, without sorting or flushing, so a test can
// send times that run backwards.
bool PlaybackRig::Feed(const Plan& records) {
    WriteQueryImpl& w = writer();
    for (const PlannedRecord& r : records)
        if (w.QueryStream(r.record->get()) != kResultOk) return false;
    return true;
}

void PlaybackRig::SetTimeSyncMode(uint32_t value) {
    CsLocker hold(root_->GetLock());
    root_->StoreTimeSyncModeLocked(value);
}

// Returns a query with one reference that the caller must release, or null. Both branches keep to
// this: QueryInterface hands out its reference, and the query built by hand gets an AddRef.
ReadQueryImpl* PlaybackRig::NewQuery() {
    if (rootOwnsAllocator_) {
        Unknown* out = nullptr;
        if (root_->QueryInterface(IID_ReadQuery, out) != kResultOk || out == nullptr) return nullptr;
        return dynamic_cast<ReadQueryImpl*>(out);
    }
    auto* query = new ReadQueryImpl(root_, errors(), schemas_);
    static_cast<ReadQuery*>(query)->AddRef();
    return query;
}

// Runs one query from start to finish. If Execute fails, endCode holds its code; if no result
// arrives in time, `delivered` stays false.
Playback PlaybackRig::Play(const ReadCondition& condition, size_t limit, bool getRecords) {
    Playback p;
    ReadQueryImpl* query = NewQuery();
    if (query == nullptr) {
        p.endCode = -1;
        return p;
    }
    ResultWaiter waiter;
    // Set before Execute, so that a result delivered during that call is caught.
    query->SetObserver(&waiter);
    const int rc = query->Execute(&condition);
    if (rc != kResultOk) {
        p.endCode = rc;
    } else if (waiter.WaitFor(1)) {
        p = ReadAll(waiter.Last(), limit, getRecords);
        // Has to follow the assignment, which replaces the whole Playback. It means that a result
        // arrived, not that it held records.
        p.delivered = true;
    }
    // Released after the result has been read and while `waiter`, the query's observer, still
    // exists.
    static_cast<ReadQuery*>(query)->Release();
    return p;
}

}  // namespace CorvaneTest
