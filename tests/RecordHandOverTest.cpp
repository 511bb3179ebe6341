// Records handed over to the writer (WriteQuery::HandOverRecord): the writer keeps the client's
// payloads instead of copying them and calls the client's release function exactly once, whatever
// becomes of the record, and never before the bytes it wrote from them are flushed. What is
// played back is what was handed over, even though every release below scribbles over the
// payload it gives back (a write from a released payload would store the scribble).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/FaultFileEnv.h"
#include "support/SchemaFixture.h"
#include "support/WriterFixture.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;

constexpr uint32_t kBlock = kBlockSize32MiB;
constexpr uint8_t kScribble = 0xEE;

// The records a test hands over, each with its release count, the thread that released it, the
// journal length at its release (when a journal is given) and the payload bytes expected back.
class HandOvers {
public:
    explicit HandOvers(const FaultFileEnv* journal = nullptr) : journal_(journal) {}

    // Hands `record` over through the interface slot; the record must stay alive until the end of
    // the test (its payloads are the writer's until released). The answer of the call.
    int Hand(WriteQuery& writer, OwnedBlobRecord record) {
        auto item = std::make_unique<Item>();
        item->owner = this;
        item->record = std::move(record);
        item->expected = item->record.payload(1, 0);
        Item* raw = item.get();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            items_.push_back(std::move(item));
        }
        const int answer = writer.HandOverRecord(raw->record.get(), &HandOvers::Release, raw);
        raw->answer = answer;
        raw->releasedInCall = raw->releases.load() != 0;
        return answer;
    }

    size_t Size() {
        std::lock_guard<std::mutex> hold(mutex_);
        return items_.size();
    }
    int Releases(size_t i) { return At(i).releases.load(); }
    bool ReleasedInCall(size_t i) { return At(i).releasedInCall; }
    int Answer(size_t i) { return At(i).answer; }
    std::thread::id ReleaseThread(size_t i) {
        std::lock_guard<std::mutex> hold(mutex_);
        return items_[i]->thread;
    }
    size_t JournalAtRelease(size_t i) { return At(i).journalAt.load(); }
    const std::vector<uint8_t>& Expected(size_t i) { return At(i).expected; }
    int64_t Time(size_t i) { return At(i).record.record().time; }

    // Every record released exactly once.
    void ExpectEachReleasedOnce(const std::string& where) {
        for (size_t i = 0; i < Size(); ++i)
            EXPECT_EQ(Releases(i), 1) << where << ": record " << i << " (answer " << Answer(i) << ")";
    }

private:
    struct Item {
        HandOvers* owner = nullptr;
        OwnedBlobRecord record;
        std::vector<uint8_t> expected;  // Section1 entry 0's payload as handed over
        std::atomic<int> releases{0};
        std::atomic<size_t> journalAt{0};
        std::thread::id thread;         // guarded by the owner's mutex_
        int answer = -1;
        bool releasedInCall = false;
    };

    Item& At(size_t i) {
        std::lock_guard<std::mutex> hold(mutex_);
        return *items_[i];
    }

    static void Release(void* context) {
        Item* item = static_cast<Item*>(context);
        if (item->owner->journal_ != nullptr) item->journalAt.store(item->owner->journal_->JournalLength());
        {
            std::lock_guard<std::mutex> hold(item->owner->mutex_);
            item->thread = std::this_thread::get_id();
        }
        // The payloads are the client's again: it reuses them at once.
        const BlobRecord& r = item->record.record();
        for (uint64_t k = 0; k < r.section1Count; ++k)
            if (r.section1[k].payloadLength != 0)
                std::memset(const_cast<uint8_t*>(r.section1[k].payload), kScribble,
                            static_cast<size_t>(r.section1[k].payloadLength));
        item->releases.fetch_add(1);
    }

    const FaultFileEnv* journal_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Item>> items_;  // stable addresses: the contexts
};

// A key frame every `gop` records, 33 ms apart from `t`, `bytes` of payload (at least 16) that
// begin with a tag of their own (no other record's payload holds it anywhere), then pattern bytes.
OwnedBlobRecord Frame(const StreamId& stream, int64_t t, int index, size_t bytes, int gop = 10, uint32_t flags = 2) {
    static std::atomic<uint32_t> next{1};
    const uint32_t id = next.fetch_add(1);
    std::vector<uint8_t> payload = PatternPayload(std::max<size_t>(bytes, 16), id);
    const uint32_t tag[4] = {0x52564F48u, id, 0xA5A5A5A5u, ~id};  // "HOVR"
    std::memcpy(payload.data(), tag, sizeof tag);
    BlobRecordBuilder b(stream);
    b.Time(t).Flags(flags).Section1(index % gop == 0 ? kFrameKindKey : BlobRecordBuilder::kFrameKindDelta,
                                std::move(payload));
    return b.Build();
}

// The payloads of the stream's stored records, in order, with their times.
struct Stored {
    std::vector<int64_t> times;
    std::vector<std::vector<uint8_t>> payloads;
};
Stored StoredOf(WriterRig& rig, const VolumeInfo& v, const StreamId& stream, uint32_t blocks) {
    Stored out;
    for (const BlockContent& b : ReadStreamBlocks(rig.DataFolder(v), blocks, stream, kBlock, true)) {
        EXPECT_TRUE(b.ok()) << b.error;
        for (const StoredRecord& r : b.records) {
            const int64_t time = r.header.time;
            out.times.push_back(time);
            out.payloads.push_back(r.payload);
        }
    }
    return out;
}

// ---- every outcome releases once -----------------------------------------------------------------

// What becomes of the records handed over decides where and when they are released; in every case
// each one is released exactly once by the time the writer is gone, and what is stored is what was
// handed over.
TEST(RecordHandOverTest, EveryOutcomeReleasesEachRecordOnce) {
    const StreamId s = TestStream(7);
    struct Case {
        const char* name;
        // Hands the records over (and checks the answers and what is released in the call).
        std::function<void(WriterRig&, const VolumeInfo&, HandOvers&)> run;
        std::vector<size_t> stored;  // indexes of the records the stream's blocks hold at the end
    };
    const std::vector<Case> cases = {
        {"stored, written at the stop",
         [&](WriterRig& rig, const VolumeInfo&, HandOvers& h) {
             rig.writer().Pause();  // everything stays queued until the stop writes it
             for (int i = 0; i < 25; ++i) ASSERT_EQ(h.Hand(rig.writer(), Frame(s, 1000 + 33 * i, i, 3000)), kResultOk);
             for (size_t i = 0; i < h.Size(); ++i) EXPECT_EQ(h.Releases(i), 0) << "queued, not released";
         },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
        {"stored by the running writer, batch after batch",
         [&](WriterRig& rig, const VolumeInfo&, HandOvers& h) {
             for (int i = 0; i < 60; ++i) ASSERT_EQ(h.Hand(rig.writer(), Frame(s, 1000 + 33 * i, i, 600)), kResultOk);
             // The first groups are written while the client goes on: released on the writer thread.
             ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) {
                 return e.name == "OnStreamStateChanged" && e.stream == s && e.value == 2;
             }));
         },
         [] {
             std::vector<size_t> all;
             for (size_t i = 0; i < 60; ++i) all.push_back(i);
             return all;
         }()},
        {"refused in the call: malformed, before the first key frame, null record",
         [&](WriterRig& rig, const VolumeInfo&, HandOvers& h) {
             OwnedBlobRecord noTime = Frame(s, 1000, 0, 800);
             noTime.header().time = 0;
             EXPECT_EQ(h.Hand(rig.writer(), std::move(noTime)), kResultInvalidArgument);
             EXPECT_EQ(h.Hand(rig.writer(), Frame(s, 1000, 1, 800)), kResultNotStarted);  // a delta first
             OwnedBlobRecord tooShort = Frame(s, 1000, 0, 800);
             tooShort.header().section1Size = 100;  // smaller than entry and payload
             EXPECT_EQ(h.Hand(rig.writer(), std::move(tooShort)), kResultInvalidArgument);
             for (size_t i = 0; i < h.Size(); ++i) {
                 EXPECT_TRUE(h.ReleasedInCall(i)) << "record " << i;
                 EXPECT_EQ(h.ReleaseThread(i), std::this_thread::get_id());
             }
             std::atomic<int> nullReleases{0};
             EXPECT_EQ(rig.writer().HandOverRecord(nullptr, [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
                                                   &nullReleases),
                       kResultInvalidArgument);
             EXPECT_EQ(nullReleases.load(), 1);
             EXPECT_EQ(rig.writer().HandOverRecord(Frame(s, 1000, 0, 800).get(), nullptr, nullptr), kResultInvalidArgument);
         },
         {}},
        {"refused in the call: the limit over all queues",
         [&](WriterRig& rig, const VolumeInfo&, HandOvers& h) {
             rig.writer().SetQueueLimit(64 << 10);
             rig.writer().Pause();
             int i = 0;
             while (h.Hand(rig.writer(), Frame(s, 1000 + 33 * i, i, 20000)) == kResultOk) ++i;
             const size_t last = h.Size() - 1;
             EXPECT_EQ(h.Answer(last), kResultQueueFull);
             EXPECT_TRUE(h.ReleasedInCall(last));
             for (size_t k = 0; k < last; ++k) EXPECT_EQ(h.Releases(k), 0) << "queued, not released";
         },
         {0, 1, 2, 3}},
        {"dropped from the pre-recording queue by a later record",
         [&](WriterRig& rig, const VolumeInfo&, HandOvers& h) {
             // Kept 100 ms: the record at 2200 ages everything before the key frame at 2000.
             const int64_t times[] = {1000, 1033, 2000, 2200};
             for (int i = 0; i < 4; ++i) {
                 BlobRecordBuilder b(s);
                 b.Time(times[i]).PreRecording(100);
                 if (i == 0 || i == 2) b.KeyFrame(700, 50u + static_cast<uint32_t>(i)); else b.DeltaFrame(700, 50u + static_cast<uint32_t>(i));
                 ASSERT_EQ(h.Hand(rig.writer(), b.Build()), kResultOk);
             }
             EXPECT_EQ(h.Releases(0), 1) << "trimmed by the call at 2200, on its thread";
             EXPECT_EQ(h.Releases(1), 1);
             EXPECT_EQ(h.ReleaseThread(0), std::this_thread::get_id());
             EXPECT_EQ(h.Releases(2), 0);
             EXPECT_EQ(h.Releases(3), 0);
         },
         {}},  // pre-recording records never followed by a normal one are not written
        {"dropped by the clock-change handling (a time that goes back)",
         [&](WriterRig& rig, const VolumeInfo&, HandOvers& h) {
             rig.SetTimeSyncMode(2);
             rig.writer().Pause();
             const int64_t times[] = {1000, 1033, 1010, 1066};  // 1010 and then 1066 wait for a key frame
             for (int i = 0; i < 4; ++i) ASSERT_EQ(h.Hand(rig.writer(), Frame(s, times[i], i, 900)), kResultOk);
         },
         {0, 1}},
        // The stream's new block writer starts at a key frame: the records before the next one
        // are dropped (and released).
        {"kept through a volume's writers being dropped (as at an unmount)",
         [&](WriterRig& rig, const VolumeInfo& v, HandOvers& h) {
             // The 12th record's flags differ: its state notice says it is written.
             for (int i = 0; i < 12; ++i)
                 ASSERT_EQ(h.Hand(rig.writer(), Frame(s, 1000 + 33 * i, i, 1500, 10, i == 11 ? 4 : 2)), kResultOk);
             ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) {
                 return e.name == "OnStreamStateChanged" && e.stream == s && e.value == 4;
             }));
             rig.writer().Pause();
             rig.writer().DropVolumeWriters(v.VolumeId);
             rig.writer().Resume();
             for (int i = 12; i < 24; ++i) ASSERT_EQ(h.Hand(rig.writer(), Frame(s, 1000 + 33 * i, i, 1500)), kResultOk);
         },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20, 21, 22, 23}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandOvers h;
        {
            WriterRig rig(kDatabaseModePreallocated);
            const VolumeInfo v = rig.AddVolume(2);
            c.run(rig, v, h);
            if (::testing::Test::HasFatalFailure()) return;
            rig.DestroyWriter();
            h.ExpectEachReleasedOnce(c.name);
            const Stored stored = StoredOf(rig, v, s, 2);
            ASSERT_EQ(stored.times.size(), c.stored.size());
            for (size_t k = 0; k < c.stored.size(); ++k) {
                EXPECT_EQ(stored.times[k], h.Time(c.stored[k])) << "record " << k;
                EXPECT_EQ(stored.payloads[k], h.Expected(c.stored[k])) << "record " << k << " as handed over";
            }
        }
        h.ExpectEachReleasedOnce(std::string(c.name) + ", after the rig");
    }
}

// Writes that keep failing: nothing is released while the records wait for another attempt, and
// the stop, which cannot store them, releases each once (the loss is reported).
TEST(RecordHandOverTest, RecordsOfAFailingVolumeAreReleasedOnceAtTheStop) {
    FaultFileEnv faults;
    const StreamId s = TestStream(8);
    HandOvers h;
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(2);
    faults.FailAll(FaultOp::kWrite, L".bdt");
    for (int i = 0; i < 12; ++i) ASSERT_EQ(h.Hand(rig.writer(), Frame(s, 1000 + 33 * i, i, 2000)), kResultOk);
    ASSERT_TRUE(rig.observer().WaitForName("OnFileError")) << "the writer tried and failed";
    for (size_t i = 0; i < h.Size(); ++i) EXPECT_EQ(h.Releases(i), 0) << "waiting for another attempt";
    rig.DestroyWriter();
    h.ExpectEachReleasedOnce("the stop");
    EXPECT_TRUE(StoredOf(rig, v, s, 2).times.empty());
}

// ---- never before the flush ----------------------------------------------------------------------

// Where `tag` was last written to a file before journal entry `before`, and the first flush of
// that file after it: true when that flush came before `before`.
bool FlushedBefore(const std::vector<FaultFileEnv::JournalEntry>& journal, const std::vector<uint8_t>& tag,
                   size_t before, std::string& why) {
    size_t written = SIZE_MAX;
    for (size_t k = 0; k < std::min(before, journal.size()); ++k) {
        const FaultFileEnv::JournalEntry& e = journal[k];
        if (e.kind != FaultFileEnv::JournalEntry::kWrite) continue;
        if (std::search(e.bytes.begin(), e.bytes.end(), tag.begin(), tag.end()) != e.bytes.end()) written = k;
    }
    if (written == SIZE_MAX) {
        why = "its payload was not written before its release";
        return false;
    }
    for (size_t k = written + 1; k < std::min(before, journal.size()); ++k)
        if (journal[k].kind == FaultFileEnv::JournalEntry::kFlush && journal[k].path == journal[written].path) return true;
    why = "released before the flush of its last write";
    return false;
}

// Three streams of records with payloads of their own (long ones written from the client's memory
// in the gathered write, short ones copied), flushes that fail now and then (the batch goes back
// to its queue and is written again): every record is released only after the last write of its
// payload was flushed, and every one is stored once, as handed over.
TEST(RecordHandOverTest, ReleaseComesOnlyAfterThePayloadsWriteWasFlushed) {
    FaultFileEnv faults;
    HandOvers h(&faults);
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(4);
    faults.FailNth(FaultOp::kFlush, 2, L".bdt", 3);
    faults.StartJournal();
    const StreamId streams[] = {TestStream(11), TestStream(12), TestStream(13)};
    std::vector<std::vector<size_t>> of(3);
    for (int i = 0; i < 45; ++i)
        for (int k = 0; k < 3; ++k) {
            of[k].push_back(h.Size());
            const size_t bytes = (i % 3 == 2) ? 200 : 1500 + 97 * static_cast<size_t>(i);
            ASSERT_EQ(h.Hand(rig.writer(), Frame(streams[k], 1000 + 33 * i, i, bytes, 15)), kResultOk);
        }
    rig.DestroyWriter();
    const std::vector<FaultFileEnv::JournalEntry> journal = faults.TakeJournal();
    EXPECT_GT(faults.InjectedFaults(), 0) << "flushes failed on the way";
    h.ExpectEachReleasedOnce("after the stop");
    for (size_t i = 0; i < h.Size(); ++i) {
        const std::vector<uint8_t>& payload = h.Expected(i);
        const std::vector<uint8_t> tag(payload.begin(), payload.begin() + 16);
        std::string why;
        EXPECT_TRUE(FlushedBefore(journal, tag, h.JournalAtRelease(i), why)) << "record " << i << ": " << why;
    }
    for (int k = 0; k < 3; ++k) {
        const Stored stored = StoredOf(rig, v, streams[k], 4);
        ASSERT_EQ(stored.times.size(), of[k].size()) << "stream " << k;
        for (size_t n = 0; n < of[k].size(); ++n) {
            EXPECT_EQ(stored.times[n], h.Time(of[k][n]));
            EXPECT_EQ(stored.payloads[n], h.Expected(of[k][n])) << "stream " << k << " record " << n;
        }
    }
}

// QueryStream and HandOverRecord side by side on one stream: the order of the stream is kept, the
// copied records need nothing released, and the handed-over ones are released once.
TEST(RecordHandOverTest, CopiedAndHandedOverRecordsMixInOneStream) {
    const StreamId s = TestStream(9);
    HandOvers h;
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(2);
    std::vector<OwnedBlobRecord> copied;
    std::vector<int64_t> times;
    std::vector<std::vector<uint8_t>> payloads;
    for (int i = 0; i < 40; ++i) {
        OwnedBlobRecord r = Frame(s, 1000 + 33 * i, i, 800 + 10 * static_cast<size_t>(i));
        times.push_back(r.record().time);
        payloads.push_back(r.payload(1, 0));
        if (i % 2 == 0) {
            ASSERT_EQ(rig.writer().QueryStream(r.get()), kResultOk);
            copied.push_back(std::move(r));
        } else {
            ASSERT_EQ(h.Hand(rig.writer(), std::move(r)), kResultOk);
        }
    }
    rig.DestroyWriter();
    h.ExpectEachReleasedOnce("after the stop");
    const Stored stored = StoredOf(rig, v, s, 2);
    EXPECT_EQ(stored.times, times);
    EXPECT_EQ(stored.payloads, payloads);
}

}  // namespace
