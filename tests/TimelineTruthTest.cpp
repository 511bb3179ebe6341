// The timeline tells what is stored: through the public interface (a root in mode 1, its writer,
// read queries, timeline statistics and recovery), every record that playback returns is covered
// by its block's .btl ranges and by QueryTimeline, and no range covers anything playback does not
// return, whether the stream goes quiet, keeps recording, is restarted, was killed, has its front
// trimmed by retention or its clock set back (modes 1 and 3).
//
// A kill is reproduced by the state it leaves: the block headers name every record whose batch
// reached its header phase, while the timeline ranges of the newest batches were not named yet
// (they run a batch behind the records). The root is stopped, the .btl header of the stream's
// block is wound back by the ranges a kill would have missed, and the root is started again.
//
// The property test is seeded: CORVANE_TIMELINE_SEED=<n> reruns one seed, and
// scripts/timeline-seeds.sh runs many.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/DatabaseFixture.h"
#include "support/FileBytes.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"
#include "support/StatisticsObserver.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;

constexpr std::chrono::seconds kWait{30};  // bound of every wait that must succeed
constexpr int64_t kT0 = 1700000000000;     // a time of the present era
constexpr uint32_t kBlockCount = 31;       // blocks of 32 MiB on the smallest volume of mode 1

template <class T>
T* Ask(Database* db, const Drovik::Guid& id) {
    Unknown* out = nullptr;
    if (db == nullptr || db->QueryInterface(id, out) != kResultOk) return nullptr;
    return dynamic_cast<T*>(out);
}

struct Span {
    int64_t begin = 0, end = 0;
    uint32_t flags = 0;
    uint32_t entryFlags = 0;  // .btl only: bit 1 marks an overlap
    bool operator==(const Span& o) const { return begin == o.begin && end == o.end && flags == o.flags; }
};

std::string Show(const std::vector<Span>& spans) {
    std::ostringstream out;
    for (const Span& s : spans) out << " [" << (s.begin - kT0) << ".." << (s.end - kT0) << " f" << s.flags << "]";
    return out.str();
}

bool In(const Span& s, const PlayedRecord& r) {
    return s.begin <= r.time && r.time <= s.end && s.flags == r.header.flags;
}

// The ranges cover exactly what playback returns: every record lies in a range of its flags, a
// range runs forward in time (a record older than the one before it, after a clock change, lies
// in another range), every range begins and ends at played records of its flags and holds a run
// of them, and no range is there twice.
::testing::AssertionResult CoversExactly(const std::vector<PlayedRecord>& played, const std::vector<Span>& spans) {
    std::set<std::pair<int64_t, uint32_t>> times;
    for (const PlayedRecord& r : played) times.insert({r.time, r.header.flags});
    for (const Span& s : spans)
        if (times.count({s.begin, s.flags}) == 0 || times.count({s.end, s.flags}) == 0)
            return ::testing::AssertionFailure() << "range [" << (s.begin - kT0) << ".." << (s.end - kT0)
                                                 << "] does not begin and end at played records; ranges:" << Show(spans)
                                                 << "; " << played.size() << " records played";
    for (size_t i = 0; i < spans.size(); ++i)
        for (size_t k = i + 1; k < spans.size(); ++k)
            if (spans[i] == spans[k]) return ::testing::AssertionFailure() << "a range is there twice:" << Show(spans);
    constexpr size_t kNone = ~size_t{0};
    size_t j = kNone;
    int64_t prev = 0;
    std::vector<char> used(spans.size(), 0);
    for (size_t n = 0; n < played.size(); ++n) {
        const PlayedRecord& r = played[n];
        if (j == kNone || !In(spans[j], r) || r.time < prev) {
            // A range begins at the record that opened it: a record that leaves its range goes on
            // in the range it opens, else in another one that holds it.
            size_t found = kNone;
            for (size_t k = 0; k < spans.size() && found == kNone; ++k)
                if (k != j && In(spans[k], r) && spans[k].begin == r.time) found = k;
            for (size_t k = 0; k < spans.size() && found == kNone; ++k)
                if (k != j && In(spans[k], r)) found = k;
            if (found == kNone) {
                std::ostringstream before;
                for (size_t m = n >= 4 ? n - 4 : 0; m < n; ++m) before << " " << (played[m].time - kT0);
                return ::testing::AssertionFailure() << "record at " << (r.time - kT0) << " (flags " << r.header.flags
                                                     << ", after" << before.str() << ") is on no range in its place"
                                                     << (j != kNone ? " after the range from " + std::to_string(spans[j].begin - kT0) : "")
                                                     << "; ranges:" << Show(spans);
            }
            j = found;
        }
        used[j] = 1;
        prev = r.time;
    }
    for (size_t k = 0; k < spans.size(); ++k)
            if (!used[k])
                return ::testing::AssertionFailure() << "range [" << (spans[k].begin - kT0) << ".." << (spans[k].end - kT0)
                                                     << "] holds no run of played records; ranges:" << Show(spans);
    return ::testing::AssertionSuccess();
}

// A root in mode 1 on one volume of 32 MiB blocks, used only through its public interfaces.
class TimelineRig {
public:
    TimelineRig() : fx_(kDatabaseModePreallocated) {}
    ~TimelineRig() { Release(); }

    DatabaseFixture& fx() { return fx_; }
    const VolumeInfo& volume() const { return volume_; }

    void Start() {
        ASSERT_EQ(fx_.InitializeAndStart(), kResultOk);
        volume_ = DatabaseFixture::NewVolume(fx_.MakeDir(L"vol"), fx_.mount()->GetMinVolumeSize());
        volume_.MaxBlobDataSizeBytes = kBlockSize32MiB;
        ASSERT_EQ(fx_.mount()->MountVolume(volume_), kResultOk);
        ASSERT_TRUE(fx_.WaitMounted(volume_.VolumeId));
        AfterMount();
    }
    // Everything queued is written, the root goes; then a new root mounts the volume again.
    void Restart() {
        Release();
        ASSERT_EQ(fx_.Restart(0), kResultOk);
        VolumeInfo again = volume_;
        ASSERT_EQ(fx_.mount()->MountVolume(again), kResultOk);
        ASSERT_TRUE(fx_.WaitMounted(volume_.VolumeId));
        AfterMount();
    }
    // Restart with the state a kill leaves in between: each stream's newest `ranges` ranges of
    // its newest block no longer named by the .btl header (all of them: the header names none).
    void RestartAsAfterKill(const std::vector<StreamId>& streams, uint32_t ranges) {
        Release();
        fx_.Shutdown();
        for (const StreamId& s : streams) ASSERT_NO_FATAL_FAILURE(UnnameNewestRanges(s, ranges));
        ASSERT_EQ(fx_.Restart(0), kResultOk);
        VolumeInfo again = volume_;
        ASSERT_EQ(fx_.mount()->MountVolume(again), kResultOk);
        ASSERT_TRUE(fx_.WaitMounted(volume_.VolumeId));
        AfterMount();
    }

    void SetTimeSyncMode(uint32_t mode) {
        Cfg* cfg = Ask<Cfg>(fx_.db(), IID_Cfg);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->SetTimeSyncMode(mode), kResultOk);
        cfg->Release();
    }
    void SetRetentionTime(uint64_t seconds) {
        Cfg* cfg = Ask<Cfg>(fx_.db(), IID_Cfg);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->SetRetentionTime(seconds), kResultOk);
        cfg->Release();
    }

    // One record of 200 (key frame) or 100 bytes.
    int Send(const StreamId& stream, int64_t time, bool key, uint32_t flags = 2) {
        BlobRecordBuilder b(stream);
        b.Clear().Time(time).Flags(flags);
        const uint32_t seed = static_cast<uint32_t>(time % 100000);
        if (key) b.KeyFrame(200, seed); else b.DeltaFrame(100, seed);
        return writer_ != nullptr ? writer_->QueryStream(b.Build().get()) : kResultFailed;
    }

    // The stream played forward from its first record to its last. A reader whose block a cut
    // changed under it is told so (100019): the stream is read again with a new query.
    std::vector<PlayedRecord> Played(const StreamId& stream) {
        std::vector<PlayedRecord> out;
        for (int attempt = 1; attempt <= 5; ++attempt) {
            ReadQuery* query = Ask<ReadQuery>(fx_.db(), IID_ReadQuery);
            EXPECT_NE(query, nullptr);
            if (query == nullptr) return out;
            ResultWaiter waiter;
            query->SetObserver(&waiter);
            const ReadCondition condition = Condition({stream}, 1, INT64_MAX - 1);
            EXPECT_EQ(query->Execute(&condition), kResultOk);
            bool again = false;
            if (waiter.WaitFor(1, kWait) && waiter.Last() != nullptr) {
                Playback p = ReadAll(waiter.Last());
                again = p.endCode == kResultOverwritten ||
                        std::find(p.getCodes.begin(), p.getCodes.end(), kResultOverwritten) != p.getCodes.end();
                if (!again || attempt == 5) {
                    EXPECT_TRUE(p.getCodes.empty()) << "a record could not be read: " << p.getCodes.front()
                                                     << " after " << p.records.size() << " records";
                    out = std::move(p.records);
                }
            } else {
                ADD_FAILURE() << "the read query did not deliver";
            }
            query->Release();
            if (!again) break;
        }
        return out;
    }

    // QueryTimeline for the stream's device over all time: the stream's ranges in time order.
    std::vector<Span> Timeline(const StreamId& stream) {
        std::vector<Span> out;
        StatisticsQuery* query = Ask<StatisticsQuery>(fx_.db(), IID_StatisticsQuery);
        EXPECT_NE(query, nullptr);
        if (query == nullptr) return out;
        StatisticsObserver delivered;
        delivered.onDelivery = [&](int, StatisticsQueryResult* r) {
            const TimelineResult* result = nullptr;
            if (r->GetTimeline(result) != kResultOk || result == nullptr) return;
            for (uint64_t i = 0; i < result->Count; ++i) {
                const TimelineStreamEntry& e = result->Streams[i];
                if (e.Stream != stream) continue;
                for (uint64_t k = 0; k < e.Count; ++k) out.push_back({e.Ranges[k].begin, e.Ranges[k].end, e.Ranges[k].flags});
            }
        };
        query->SetObserver(&delivered);
        TimelineRequest request;
        request.Devices = {stream.guid};
        request.From = 1;
        request.To = INT64_MAX - 1;
        EXPECT_EQ(query->QueryTimeline(request), kResultOk);
        EXPECT_TRUE(delivered.WaitFor(1, kWait));
        query->Release();
        return out;
    }
    // QueryEvent for the stream's device (its figures are not looked at).
    void QueryEvents(const StreamId& stream) {
        StatisticsQuery* query = Ask<StatisticsQuery>(fx_.db(), IID_StatisticsQuery);
        ASSERT_NE(query, nullptr);
        StatisticsObserver delivered;
        query->SetObserver(&delivered);
        EventRequest request;
        request.Device = stream.guid;
        request.From = 1;
        request.To = INT64_MAX - 1;
        request.Value2 = 1;
        EXPECT_EQ(query->QueryEvent(request), kResultOk);
        EXPECT_TRUE(delivered.WaitFor(1, kWait));
        query->Release();
    }

    // The .btl ranges of the stream's blocks as the files hold them, in time order of the blocks.
    std::vector<Span> StoredRanges(const StreamId& stream, std::vector<BlockId>* blocks = nullptr) {
        std::vector<std::pair<int64_t, std::vector<Span>>> perBlock;
        for (uint32_t i = 0; i < kBlockCount; ++i) {
            std::wstring btl;
            if (!BuildBlobTimelineFilePath(DataFolder(), NthBlockId(i), btl)) continue;
            const std::vector<uint8_t> bytes = CorvaneTest::ReadAll(btl);
            if (bytes.size() < kBlockFileHeaderSize) continue;
            BlockFileHeader h;
            std::memcpy(&h, bytes.data(), sizeof h);
            if (StreamFromBytes(h.streamGuid, h.streamChannel) != stream) continue;
            if (blocks != nullptr) blocks->push_back(NthBlockId(i));
            std::vector<Span> spans;
            if (h.firstEntry >= static_cast<int32_t>(kBlockFileHeaderSize) && h.lastEntry >= h.firstEntry)
                for (int64_t at = h.firstEntry; at <= h.lastEntry && at + kTimelineEntrySize <= static_cast<int64_t>(bytes.size());
                     at += kTimelineEntrySize) {
                    TimelineEntry e;
                    std::memcpy(&e, bytes.data() + at, sizeof e);
                    spans.push_back({e.begin, e.end, e.flags, e.entryFlags});
                }
            const int64_t begin = h.beginTime;  // the header is packed: copied, not bound
            perBlock.emplace_back(begin, spans);
        }
        std::stable_sort(perBlock.begin(), perBlock.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Span> out;
        for (const auto& [begin, spans] : perBlock) out.insert(out.end(), spans.begin(), spans.end());
        return out;
    }

    // Waits (bounded) until QueryTimeline covers exactly what playback returns; the time it took
    // in ms, or -1 (with the last answer in `why`).
    int64_t WaitCovered(const StreamId& stream, std::string& why, std::chrono::milliseconds limit = kWait) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + limit;
        for (;;) {
            const std::vector<PlayedRecord> played = Played(stream);
            const ::testing::AssertionResult covered = CoversExactly(played, Timeline(stream));
            if (covered)
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (std::chrono::steady_clock::now() > end) {
                why = covered.message();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits (bounded) until playback returns a record at `time`.
    bool WaitPlayed(const StreamId& stream, int64_t time) {
        return WaitUntil(
            [&] {
                for (const PlayedRecord& r : Played(stream))
                    if (r.time == time) return true;
                return false;
            },
            kWait);
    }

    size_t FileErrors(uint32_t code) {
        size_t n = 0;
        for (const auto& e : fx_.observer().Events())
            if (e.name == "OnFileError" && e.value == code) ++n;
        return n;
    }

    std::wstring DataFolder() const {
        std::wstring folder;
        (void)BuildDataFolder(1, volume_.Path, folder);
        return folder;
    }

private:
    void AfterMount() {
        Drovik::Corvane::Timeline* timeline = Ask<Drovik::Corvane::Timeline>(fx_.db(), IID_Timeline);
        ASSERT_NE(timeline, nullptr);
        ASSERT_EQ(timeline->StartCollect(), kResultOk);
        EXPECT_TRUE(WaitUntil([&] { return timeline->GetCollectState() == 3; }, kWait));
        timeline->Release();
        writer_ = Ask<WriteQuery>(fx_.db(), IID_WriteQuery);
        ASSERT_NE(writer_, nullptr);
    }
    void Release() {
        if (writer_ != nullptr) writer_->Release();
        writer_ = nullptr;
    }
    // The .btl header of the stream's newest block names `ranges` fewer ranges (none when it
    // named no more).
    void UnnameNewestRanges(const StreamId& stream, uint32_t ranges) {
        int64_t newest = INT64_MIN;
        std::wstring path;
        for (uint32_t i = 0; i < kBlockCount; ++i) {
            std::wstring btl;
            ASSERT_TRUE(BuildBlobTimelineFilePath(DataFolder(), NthBlockId(i), btl));
            const std::vector<uint8_t> bytes = CorvaneTest::ReadAll(btl, kBlockFileHeaderSize);
            if (bytes.size() < kBlockFileHeaderSize) continue;
            BlockFileHeader h;
            std::memcpy(&h, bytes.data(), sizeof h);
            if (StreamFromBytes(h.streamGuid, h.streamChannel) != stream || h.lastEntry < 0) continue;
            if (h.beginTime > newest) {
                newest = h.beginTime;
                path = btl;
            }
        }
        if (path.empty()) return;
        BlockFileHeader h;
        const std::vector<uint8_t> bytes = CorvaneTest::ReadAll(path, kBlockFileHeaderSize);
        std::memcpy(&h, bytes.data(), sizeof h);
        const int64_t last = int64_t{h.lastEntry} - int64_t{ranges} * kTimelineEntrySize;
        if (last < h.firstEntry) {
            Patch<int32_t>(path, offsetof(BlockFileHeader, firstEntry), kNoOffset);
            Patch<int32_t>(path, offsetof(BlockFileHeader, lastEntry), kNoOffset);
        } else {
            Patch<int32_t>(path, offsetof(BlockFileHeader, lastEntry), static_cast<int32_t>(last));
        }
    }

    DatabaseFixture fx_;
    VolumeInfo volume_;
    WriteQuery* writer_ = nullptr;
};

const StreamId kA = TestStream(2701);
const StreamId kB = TestStream(2702, 1);

// ---- the bound: a quiet stream and a running one -------------------------------------------------

// 100 records (0 to 3,960 ms) and then nothing: the timeline shows them without a stop, and the
// .btl holds their range. Before, they stayed off the timeline until Uninitialize. A second stream
// keeps sending all along: its newest batch reaches the timeline too once it pauses.
TEST(TimelineBoundTest, AQuietStreamIsOnTheTimelineWithoutAStop) {
    TimelineRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(rig.Send(kA, kT0 + i * 40, i % 10 == 0), kResultOk);
    ASSERT_TRUE(rig.WaitPlayed(kA, kT0 + 99 * 40));
    std::string why;
    const int64_t took = rig.WaitCovered(kA, why);
    EXPECT_GE(took, 0) << why;
    std::cout << "[ bound ] quiet stream covered " << took << " ms after its last record played" << std::endl;
    EXPECT_EQ(rig.StoredRanges(kA), (std::vector<Span>{{kT0, kT0 + 99 * 40, 2}}));

    int64_t t = kT0 + 10000;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 40; ++i, t += 40) ASSERT_EQ(rig.Send(kB, t, i % 10 == 0), kResultOk);
        ASSERT_TRUE(rig.WaitPlayed(kB, t - 40));
    }
    EXPECT_GE(rig.WaitCovered(kB, why), 0) << why;
    EXPECT_TRUE(CoversExactly(rig.Played(kB), rig.StoredRanges(kB)));
    EXPECT_EQ(rig.FileErrors(kResultBadHeader), 0u);
}

// ---- after a kill: the reopened block restores what its headers name -------------------------------

struct KillCase {
    const char* name;
    uint32_t unnamed;  // newest ranges the kill left unnamed (all: the .btl header names none)
};

class TimelineAfterKillTest : public ::testing::TestWithParam<KillCase> {};

// Three ranges (gaps of 5 s between runs of records); the kill leaves the newest range(s)
// unnamed. Once the stream records again, its block is reopened and the ranges of every record
// its headers name come back, followed by the new records.
TEST_P(TimelineAfterKillTest, TheReopenedBlockRestoresTheRangesOfEveryNamedRecord) {
    TimelineRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    int64_t t = kT0;
    for (int run = 0; run < 3; ++run, t += 5000)
        for (int i = 0; i < 50; ++i, t += 40) ASSERT_EQ(rig.Send(kA, t, i % 10 == 0), kResultOk);
    ASSERT_NO_FATAL_FAILURE(rig.RestartAsAfterKill({kA}, GetParam().unnamed));
    ASSERT_EQ(rig.StoredRanges(kA).size(), GetParam().unnamed >= 3 ? 0u : 3u - GetParam().unnamed);

    // Nothing records yet: what the files name is what the timeline shows, and no block is
    // reported damaged for naming no range.
    rig.QueryEvents(kA);
    (void)rig.Timeline(kA);
    EXPECT_EQ(rig.FileErrors(kResultBadHeader), 0u);

    for (int i = 0; i < 30; ++i, t += 40) ASSERT_EQ(rig.Send(kA, t, i % 10 == 0), kResultOk);
    ASSERT_TRUE(rig.WaitPlayed(kA, t - 40));
    std::string why;
    EXPECT_GE(rig.WaitCovered(kA, why), 0) << why;
    const std::vector<PlayedRecord> played = rig.Played(kA);
    EXPECT_EQ(played.size(), 180u);
    EXPECT_TRUE(CoversExactly(played, rig.StoredRanges(kA)));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineAfterKillTest,
                         ::testing::Values(KillCase{"NewestRange", 1}, KillCase{"TwoRanges", 2},
                                           KillCase{"EveryRange", 3}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// ---- retention on the block being written ----------------------------------------------------------

// One record a second for three hours in one block, retention of an hour applied while the
// stream records: the block's front is trimmed and the writer goes on appending to the same
// block; the timeline starts at the first record kept, never at a removed one.
TEST(TimelineRetentionTest, TheTrimmedBlockBeingWrittenGoesOnAndItsRangeStaysTrimmed) {
    TimelineRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    ASSERT_NO_FATAL_FAILURE(rig.SetRetentionTime(3600));
    int64_t t = kT0;
    for (int chunk = 0; chunk < 6; ++chunk) {
        for (int i = 0; i < 1800; ++i, t += 1000) ASSERT_EQ(rig.Send(kA, t, true), kResultOk);
        ASSERT_TRUE(rig.WaitPlayed(kA, t - 1000)) << "chunk " << chunk;
    }
    std::string why;
    EXPECT_GE(rig.WaitCovered(kA, why), 0) << why;
    const std::vector<PlayedRecord> played = rig.Played(kA);
    ASSERT_FALSE(played.empty());
    EXPECT_GT(played.front().time, kT0 + 3600 * 1000) << "retention trimmed nothing";
    EXPECT_EQ(played.back().time, t - 1000) << "the writer stopped appending";
    std::vector<BlockId> blocks;
    EXPECT_TRUE(CoversExactly(played, rig.StoredRanges(kA, &blocks)));
    EXPECT_EQ(blocks.size(), 1u) << "the stream left its trimmed block";
    EXPECT_EQ(rig.FileErrors(kResultBadHeader), 0u);

    // After a restart the block is still the stream's and takes the next records.
    ASSERT_NO_FATAL_FAILURE(rig.Restart());
    for (int i = 0; i < 20; ++i, t += 1000) ASSERT_EQ(rig.Send(kA, t, true), kResultOk);
    ASSERT_TRUE(rig.WaitPlayed(kA, t - 1000));
    EXPECT_GE(rig.WaitCovered(kA, why), 0) << why;
    blocks.clear();
    EXPECT_TRUE(CoversExactly(rig.Played(kA), rig.StoredRanges(kA, &blocks)));
    EXPECT_EQ(blocks.size(), 1u);
}

// ---- overlap ----------------------------------------------------------------------------------------

// The clock goes back to T inside the stored recording (mode 3): the .btl holds the old range,
// marked as an overlap, then the new range [T, new end], once each.
TEST(TimelineOverlapTest, TheOldRangeIsMarkedOnceAndTheNewRangeFollows) {
    TimelineRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    ASSERT_NO_FATAL_FAILURE(rig.SetTimeSyncMode(3));
    // Key frames only: every record completes its group, so no later batch comes to mend what the
    // batch of the change left.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(rig.Send(kA, kT0 + i * 40, true), kResultOk);
    ASSERT_TRUE(rig.WaitPlayed(kA, kT0 + 99 * 40));
    const int64_t back = kT0 + 2000 + 20;  // between two stored records
    for (int i = 0; i < 30; ++i) ASSERT_EQ(rig.Send(kA, back + i * 40, true), kResultOk);
    ASSERT_TRUE(rig.WaitPlayed(kA, back + 29 * 40));
    std::string why;
    EXPECT_GE(rig.WaitCovered(kA, why), 0) << why;

    const std::vector<Span> stored = rig.StoredRanges(kA);
    ASSERT_GE(stored.size(), 2u) << Show(stored) << "; listed:" << Show(rig.Timeline(kA));
    // The recording before T keeps its range; from T on it is marked as an overlap.
    const Span& newest = stored.back();
    EXPECT_EQ(newest, (Span{back, back + 29 * 40, 2}));
    EXPECT_EQ(newest.entryFlags & kEntryFlagOverlap, 0u);
    for (size_t i = 0; i + 1 < stored.size(); ++i) {
        EXPECT_LE(stored[i].begin, kT0 + 99 * 40);
        if (stored[i].end >= back) {
            EXPECT_NE(stored[i].entryFlags & kEntryFlagOverlap, 0u) << Show(stored);
        }
        for (size_t k = i + 1; k < stored.size(); ++k) EXPECT_FALSE(stored[i] == stored[k]) << "doubled:" << Show(stored);
    }
    const std::vector<Span> listed = rig.Timeline(kA);
    for (size_t i = 0; i < listed.size(); ++i)
        for (size_t k = i + 1; k < listed.size(); ++k) EXPECT_FALSE(listed[i] == listed[k]) << "doubled:" << Show(listed);
    EXPECT_EQ(rig.Played(kA).size(), 130u);
}

// ---- recovery's state ----------------------------------------------------------------------------

// After a finished run, Verify answers 0 and the state is 1 at once: a client waiting for 3 waits
// for the new run, which checks the volume it was given. The new run is held at its first open
// of the block table, so that it cannot have ended when the state is read.
TEST(RecoveryStateTest, GetStateAnswersRunningFromTheMomentVerifyReturns) {
    TimelineRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    Recovery* recovery = Ask<Recovery>(rig.fx().db(), IID_Recovery);
    ASSERT_NE(recovery, nullptr);
    recovery->SetCheckOnly(1);
    ASSERT_EQ(recovery->Verify(), kResultOk);
    ASSERT_TRUE(WaitUntil([&] { return recovery->GetState() == 3; }, kWait));
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        OpenGate gate;
        gate.Hold(L"Database.scm");
        ASSERT_EQ(recovery->AddVolume(rig.volume()), kResultOk);
        ASSERT_EQ(recovery->Verify(), kResultOk);
        EXPECT_EQ(recovery->GetState(), 1u);
        EXPECT_TRUE(gate.WaitHeld());
        EXPECT_EQ(recovery->GetState(), 1u);
        gate.Release();
        ASSERT_TRUE(WaitUntil([&] { return recovery->GetState() == 3; }, kWait));
        EXPECT_EQ(recovery->ClearVolumes(), kResultOk);
    }
    recovery->Release();
}

// ---- the property: gaps, retention, clock changes, restarts and kills --------------------------

uint64_t PropertySeed(uint64_t fixed) {
    const char* env = std::getenv("CORVANE_TIMELINE_SEED");
    const uint64_t seed = env != nullptr && *env != 0 ? std::strtoull(env, nullptr, 10) : fixed;
    std::cout << "[ seed ] timeline property: CORVANE_TIMELINE_SEED=" << seed << std::endl;
    return seed;
}

// Two streams record runs of records with gaps, while retention trims the front, the clock goes
// back in modes 1 and 3, and a reader and timeline queries run beside. At every checkpoint, after
// every restart and after every kill, QueryTimeline and the .btl files cover exactly what
// playback returns.
void RunTimelineProperty(uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&rng](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    TimelineRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    ASSERT_NO_FATAL_FAILURE(rig.SetRetentionTime(static_cast<uint64_t>(pick(600, 1800))));
    const std::vector<StreamId> streams = {kA, kB};
    std::vector<int64_t> next = {kT0, kT0 + 7};
    std::vector<int64_t> last = {0, 0};

    std::atomic<bool> stop{false};
    std::thread beside;
    auto startBeside = [&] {
        stop = false;
        beside = std::thread([&] {
            size_t k = 0;
            while (!stop) {
                const StreamId& s = streams[k++ % streams.size()];
                (void)rig.Played(s);
                (void)rig.Timeline(s);
            }
        });
    };
    auto stopBeside = [&] {
        stop = true;
        if (beside.joinable()) beside.join();
    };
    // A failed assertion leaves the function: the reader beside is stopped on the way out.
    struct Joiner {
        std::function<void()> stop;
        ~Joiner() { stop(); }
    } joiner{stopBeside};
    auto checkpoint = [&](const char* when, int step) {
        stopBeside();
        for (const StreamId& s : streams) {
            std::string why;
            const int64_t took = rig.WaitCovered(s, why);
            EXPECT_GE(took, 0) << when << " at step " << step << ", stream " << s.channel << ": " << why;
            EXPECT_TRUE(CoversExactly(rig.Played(s), rig.StoredRanges(s)))
                << when << " at step " << step << ", stream " << s.channel << " (.btl)";
        }
        EXPECT_EQ(rig.FileErrors(kResultBadHeader), 0u) << when << " at step " << step;
        startBeside();
    };
    auto burst = [&](size_t s) {
        const int64_t count = pick(20, 160);
        for (int64_t i = 0; i < count; ++i) {
            if (pick(0, 40) == 0) next[s] += pick(3000, 60000);  // a gap
            // Key frames only: retention cuts a block at the first record at or after the
            // cut-off, and playback starts at a key frame.
            const bool key = true;
            const uint32_t flags = pick(0, 30) == 0 ? 4 : 2;
            ASSERT_EQ(rig.Send(streams[s], next[s], key, flags), kResultOk);
            last[s] = next[s];
            next[s] += pick(200, 1500);
        }
    };

    startBeside();
    const int steps = 14;
    for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
        const int64_t action = pick(0, 9);
        const size_t s = static_cast<size_t>(pick(0, 1));
        if (action <= 4 || last[s] == 0) {
            burst(0);
            burst(1);
            for (size_t k = 0; k < streams.size(); ++k) ASSERT_TRUE(rig.WaitPlayed(streams[k], last[k]));
        } else if (action == 5 || action == 6) {
            // The clock goes back into the stream's recording, in mode 1 or 3.
            const uint32_t mode = action == 5 ? 1u : 3u;
            stopBeside();
            ASSERT_NO_FATAL_FAILURE(rig.SetTimeSyncMode(mode));
            startBeside();
            next[s] = last[s] - pick(1000, 120000);
            burst(s);
            ASSERT_TRUE(rig.WaitPlayed(streams[s], last[s]));
        } else if (action == 7) {
            checkpoint("checkpoint", step);
        } else if (action == 8) {
            stopBeside();
            ASSERT_NO_FATAL_FAILURE(rig.Restart());
            startBeside();
            checkpoint("after a restart", step);
        } else {
            stopBeside();
            ASSERT_NO_FATAL_FAILURE(rig.RestartAsAfterKill(streams, static_cast<uint32_t>(pick(1, 3))));
            startBeside();
            // The ranges come back when each stream's block is reopened by its next records.
            burst(0);
            burst(1);
            for (size_t k = 0; k < streams.size(); ++k) ASSERT_TRUE(rig.WaitPlayed(streams[k], last[k]));
            checkpoint("after a kill", step);
        }
    }
    checkpoint("at the end", steps);
    stopBeside();
}

class TimelinePropertyTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TimelinePropertyTest, TheTimelineCoversExactlyWhatPlaybackReturns) {
    RunTimelineProperty(PropertySeed(GetParam()));
}

// A few seeds in the suite; failing seeds found by scripts/timeline-seeds.sh are kept here (1002
// and 1008: a clock set back in mode 3 across the restored ranges after a kill).
INSTANTIATE_TEST_SUITE_P(Seeds, TimelinePropertyTest, ::testing::Values(1u, 2u, 3u, 1002u, 1008u));

}  // namespace
