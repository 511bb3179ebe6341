// The recording writer under I/O faults: every file it writes, every kind of fault. The client
// hears of the fault (OnFileError with the code and the file's path), nothing it queued is lost
// or stored twice, and recording goes on by itself once the fault is over.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/FaultFileEnv.h"
#include "support/FileBytes.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"
#include "support/WriterFixture.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;

constexpr uint32_t kMarker = 0x10000;  // a flag bit that makes the stream state change

enum class Fault { kEioOnce, kEioUntilCleared, kNoSpace, kOpen, kFlush, kHeaderEioOnce, kHeaderEioUntilCleared };

struct FaultCase {
    const wchar_t* file;  // part of the failing file's path; empty: any file
    Fault fault;
    uint32_t code;        // what OnFileError carries
};

std::string Describe(const FaultCase& c) {
    static const char* const names[] = {"EIO once",        "EIO until cleared",           "ENOSPC", "failed open",
                                        "failed flush",    "EIO once on the header", "EIO on the header until cleared"};
    std::string file;
    for (const wchar_t* p = c.file; *p != 0; ++p) file += static_cast<char>(*p);
    return (file.empty() ? std::string("any file") : file) + ", " + names[static_cast<int>(c.fault)];
}

void Install(FaultFileEnv& faults, const FaultCase& c) {
    switch (c.fault) {
        case Fault::kEioOnce: faults.FailNth(FaultOp::kWrite, 1, c.file); break;
        case Fault::kEioUntilCleared: faults.FailAll(FaultOp::kWrite, c.file); break;
        case Fault::kNoSpace: faults.SetDiskSpace(0); break;
        case Fault::kOpen: faults.FailAll(FaultOp::kOpen, c.file); break;
        case Fault::kFlush: faults.FailAll(FaultOp::kFlush, c.file); break;
        // Writes changing the file's 89-byte block header; those of its entries go through.
        case Fault::kHeaderEioOnce: faults.FailWritesChanging(c.file, 0, 89, 1); break;
        case Fault::kHeaderEioUntilCleared: faults.FailWritesChanging(c.file, 0, 89, FaultFileEnv::kForever); break;
    }
}

// Times of the stored records of the stream's blocks, in block order.
std::vector<int64_t> StoredTimes(WriterRig& rig, const VolumeInfo& v, const StreamId& stream, uint32_t blocks = 2,
                                 uint32_t blockSize = kBlockSize32MiB) {
    std::vector<int64_t> times;
    for (const BlockContent& b : ReadStreamBlocks(rig.DataFolder(v), blocks, stream, blockSize)) {
        EXPECT_TRUE(b.ok()) << b.error;
        for (const StoredRecord& r : b.records) {
            const int64_t time = r.header.time;  // a copy of a packed field
            times.push_back(time);
        }
    }
    return times;
}

// The writer has written the stream's record with these flags (and every one before it).
bool Written(WriterRig& rig, const StreamId& stream, uint32_t flags) {
    return rig.observer().WaitFor([&](const ObservedEvent& e) {
        return e.name == "OnStreamStateChanged" && e.stream == stream && e.value == flags;
    });
}

// How many file errors the client heard; each must be a failed flush of the failing file.
size_t FlushFailuresOf(WriterRig& rig, const std::wstring& failing) {
    size_t reported = 0;
    for (const ObservedEvent& e : rig.observer().Events()) {
        if (e.name != "OnFileError") continue;
        EXPECT_EQ(e.value, kResultFlushFailed);
        EXPECT_NE(e.path.find(failing), std::wstring::npos) << "a fault reported on another stream's file";
        ++reported;
    }
    return reported;
}

// Queues `count` records of 2,000 bytes, 40 ms apart from `t` on, a key frame every `gop`
// records; the last one carries `last` as its flags (the stream state the writer reports once it
// has written it), the others 2. Their times are added to `queued`.
void QueueChunk(WriterRig& rig, const StreamId& stream, int64_t& t, std::vector<int64_t>& queued, uint32_t last,
                int count = 10, int gop = 5) {
    BlobRecordBuilder b(stream);
    for (int i = 0; i < count; ++i) {
        b.Clear().Time(t).Flags(i == count - 1 ? last : 2);
        if (i % gop == 0) b.KeyFrame(2000, static_cast<uint32_t>(t)); else b.DeltaFrame(2000, static_cast<uint32_t>(t));
        ASSERT_EQ(rig.writer().QueryStream(b.Build().get()), kResultOk);
        queued.push_back(t);
        t += 40;
    }
}

// Each file kind x each fault: the error is reported with its code and path; after the fault is
// cleared (or has passed) the stream is stored whole, in order, each record once, before the
// writer stops; the stop adds nothing.
TEST(WriterFaultTest, EveryFileAndFaultIsReportedAndLosesNothing) {
    const std::vector<FaultCase> cases = {
        {L".bdt", Fault::kEioOnce, kResultWriteFailed},
        {L".bdt", Fault::kHeaderEioOnce, kResultWriteFailed},
        {L".bdt", Fault::kEioUntilCleared, kResultWriteFailed},
        {L".bdt", Fault::kOpen, kResultOpenFailed},
        {L".bdt", Fault::kFlush, kResultFlushFailed},
        {L".bdx", Fault::kEioOnce, kResultWriteFailed},
        // The batch's index entry goes through, its header does not: the .bdt header, written
        // before it, names the batch, which then must not be written again.
        {L".bdx", Fault::kHeaderEioOnce, kResultWriteFailed},
        {L".bdx", Fault::kHeaderEioUntilCleared, kResultWriteFailed},
        {L".bdx", Fault::kEioUntilCleared, kResultWriteFailed},
        {L".bdx", Fault::kOpen, kResultOpenFailed},
        {L".bdx", Fault::kFlush, kResultFlushFailed},
        {L".btl", Fault::kEioOnce, kResultWriteFailed},
        {L".btl", Fault::kEioUntilCleared, kResultWriteFailed},
        {L".btl", Fault::kOpen, kResultOpenFailed},
        {L".btl", Fault::kFlush, kResultFlushFailed},
        {L"Database.scm", Fault::kEioOnce, kResultWriteFailed},
        {L"Database.scm", Fault::kEioUntilCleared, kResultWriteFailed},
        {L"Database.scm", Fault::kOpen, kResultOpenFailed},
        {L"Database.scm", Fault::kFlush, kResultFlushFailed},
        {L"Database.lbk", Fault::kEioOnce, kResultWriteFailed},
        {L"Database.lbk", Fault::kEioUntilCleared, kResultWriteFailed},
        {L"Database.lbk", Fault::kOpen, kResultOpenFailed},
        {L"Database.lbk", Fault::kFlush, kResultFlushFailed},
        {L"", Fault::kNoSpace, kResultWriteFailed},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(Describe(c));
        FaultFileEnv faults;  // outlives the rig: the writer's files are opened through it
        WriterRig rig(kDatabaseModePreallocated);
        const VolumeInfo v = rig.AddVolume(2);
        rig.observer().CapturePaths(true);
        const StreamId stream = TestStream(50);
        std::vector<int64_t> queued;
        int64_t t = 1000;
        // A group of pictures ending in a record whose flags make the stream state change.
        auto chunk = [&](uint32_t last) { QueueChunk(rig, stream, t, queued, last); };
        // The data phase has written the record with these flags (all before it are written too).
        auto written = [&](uint32_t flags) { return Written(rig, stream, flags); };
        auto reported = [&](std::chrono::milliseconds limit) {
            return rig.observer().WaitFor(
                [&](const ObservedEvent& e) {
                    return e.name == "OnFileError" && e.value == c.code && e.path.find(c.file) != std::wstring::npos;
                },
                1, limit);
        };

        chunk(2 | kMarker);
        ASSERT_TRUE(written(2 | kMarker));
        // A paused writer lets go of its block files: the next batch opens them again, through
        // the fault environment.
        rig.writer().Pause();
        rig.writer().Resume();
        {
            Install(faults, c);
            chunk(2 | kMarker);
            ASSERT_TRUE(reported(std::chrono::seconds(20))) << "the fault reaches the client";
            faults.ClearFaults();
            chunk(4 | kMarker);
            // Recording goes on by itself: the requeued records and the new ones are written...
            ASSERT_TRUE(written(4 | kMarker));
            // ... and named: pausing completes the round in flight.
            rig.writer().Pause();
            EXPECT_EQ(rig.writer().GetQueuedCount(stream), 0u) << "nothing left queued after the fault";
            EXPECT_EQ(StoredTimes(rig, v, stream), queued) << "before the stop";
            rig.writer().Resume();
        }
        rig.DestroyWriter();
        EXPECT_EQ(StoredTimes(rig, v, stream), queued) << "after the stop";
    }
}

// A block handed to a stream takes no record until a flushed block table names it as the
// stream's: while the table cannot be written, the block's headers name nothing of the stream
// (after a power cut the table would still list the block free, and the block would be handed
// out and reset); once the fault is over the records go in and the table names the block.
TEST(WriterFaultTest, ANewBlockTakesNoRecordUntilTheTableNamesIt) {
    FaultFileEnv faults;  // outlives the rig: the writer's files are opened through it
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(2);
    rig.observer().CapturePaths(true);
    const StreamId stream = TestStream(51);
    std::vector<int64_t> queued;
    int64_t t = 1000;
    faults.FailAll(FaultOp::kWrite, L"Database.scm");
    QueueChunk(rig, stream, t, queued, 2 | kMarker);
    ASSERT_TRUE(rig.observer().WaitFor(
        [&](const ObservedEvent& e) {
            return e.name == "OnFileError" && e.value == kResultWriteFailed && e.path.find(L"Database.scm") != std::wstring::npos;
        },
        1, std::chrono::seconds(20)));
    rig.writer().Pause();  // the round in flight completes
    EXPECT_TRUE(StoredTimes(rig, v, stream).empty()) << "records went into a block the table does not name";
    rig.writer().Resume();

    faults.ClearFaults();
    QueueChunk(rig, stream, t, queued, 4 | kMarker);
    ASSERT_TRUE(Written(rig, stream, 4 | kMarker));
    rig.writer().Pause();
    EXPECT_EQ(StoredTimes(rig, v, stream), queued);
    const VolumeTables tables = ReadVolumeTables(rig.kind(), v.Path);
    ASSERT_TRUE(tables.ok);
    size_t owned = 0;
    for (const SchemaEntry& e : tables.entries) owned += StreamFromBytes(e.streamGuid, e.streamChannel) == stream ? 1 : 0;
    EXPECT_EQ(owned, 1u) << "the table on disk names the stream's block";
    rig.writer().Resume();
}

// Streams on two volumes share each round. Once a round is named, each volume's block table and
// last-block file on disk name every batch of the streams writing there; a last-block file that
// cannot be written is reported with its path and keeps neither the other volume's files from
// being saved nor its own from being saved again by the next round once the fault is over.
TEST(WriterFaultTest, EachVolumesTablesNameEveryNamedBatchAndASaveFaultStaysWithItsVolume) {
    constexpr int kStreams = 6;
    FaultFileEnv faults;  // outlives the rig: the writer's files are opened through it
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo volumes[2] = {rig.AddVolume(kStreams / 2), rig.AddVolume(kStreams / 2)};
    rig.observer().CapturePaths(true);
    std::wstring failingPath, otherPath;
    ASSERT_TRUE(BuildLastBlockPath(rig.kind(), volumes[0].Path, failingPath));
    ASSERT_TRUE(BuildLastBlockPath(rig.kind(), volumes[1].Path, otherPath));
    std::vector<StreamId> streams;
    for (int s = 0; s < kStreams; ++s) streams.push_back(TestStream(static_cast<uint8_t>(90 + s)));
    std::vector<std::vector<int64_t>> queued(kStreams);
    int64_t t = 1000;
    // Queues a batch for every stream at once, then waits until all are written and named.
    auto round = [&](uint32_t last) {
        rig.writer().Pause();
        for (int s = 0; s < kStreams; ++s) QueueChunk(rig, streams[s], t, queued[s], last);
        rig.writer().Resume();
        for (int s = 0; s < kStreams; ++s) ASSERT_TRUE(Written(rig, streams[s], last)) << "stream " << s;
        rig.writer().Pause();  // the round in flight is named
    };
    // The volume whose last-block file on disk names the stream's newest written record.
    auto namedOn = [&](int s) {
        int found = -1;
        for (int v = 0; v < 2; ++v) {
            const VolumeTables tables = ReadVolumeTables(rig.kind(), volumes[v].Path);
            EXPECT_TRUE(tables.ok);
            const LastBlockRecord* lb = tables.LastBlock(streams[s]);
            if (lb == nullptr) continue;
            const std::vector<BlockContent> blocks =
                ReadStreamBlocks(rig.DataFolder(volumes[v]), kStreams / 2, streams[s], kBlockSize32MiB);
            if (blocks.size() != 1 || blocks[0].records.empty()) continue;
            const StoredRecord& newest = blocks[0].records.back();
            const BlockId block = lb->blockId;       // copies of packed fields
            const uint64_t position = lb->dataPosition;
            if (block == blocks[0].id && position == newest.offset + newest.Size()) found = v;
        }
        return found;
    };
    auto errorsNaming = [&](const std::wstring& path) {
        size_t n = 0;
        for (const ObservedEvent& e : rig.observer().Events())
            n += e.name == "OnFileError" && e.value == kResultWriteFailed && e.path == path;
        return n;
    };

    round(2 | kMarker);
    std::vector<int> volumeOf(kStreams);
    int onFailing = 0;
    for (int s = 0; s < kStreams; ++s) {
        volumeOf[s] = namedOn(s);
        ASSERT_GE(volumeOf[s], 0) << "stream " << s << ": no last-block file names its batch";
        onFailing += volumeOf[s] == 0;
    }
    ASSERT_EQ(onFailing, kStreams / 2) << "the streams fill both volumes";

    faults.FailAll(FaultOp::kWrite, failingPath);
    rig.writer().Resume();
    round(4 | kMarker);
    EXPECT_GT(errorsNaming(failingPath), 0u) << "the failed save reaches the client with its path";
    EXPECT_EQ(errorsNaming(otherPath), 0u);
    for (int s = 0; s < kStreams; ++s) {
        if (volumeOf[s] == 1) {
            EXPECT_EQ(namedOn(s), 1) << "stream " << s << ": the healthy volume was not saved";
        }
    }

    faults.ClearFaults();
    rig.writer().Resume();
    round(2 | (kMarker << 1));
    for (int s = 0; s < kStreams; ++s) EXPECT_EQ(namedOn(s), volumeOf[s]) << "stream " << s << " after the fault";
    rig.writer().Resume();
    rig.DestroyWriter();
    for (int s = 0; s < kStreams; ++s)
        EXPECT_EQ(StoredTimes(rig, volumes[volumeOf[s]], streams[s], kStreams / 2), queued[s]) << "stream " << s;
}

// Between batches in the same block the stream's files stay open: the next batch opens none of
// them (a .bdt that could no longer be opened goes unnoticed), yet a flush through the file held
// open still fails the batch and reaches the client; after it the files are let go, so the
// next attempt opens them again and meets that fault too. Once the faults are over the stream
// is stored whole, in order, each record once.
TEST(WriterFaultTest, FilesHeldOpenBetweenBatchesStillReportEveryFault) {
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(2);
    rig.observer().CapturePaths(true);
    FaultFileEnv faults;  // before the first open: every file of the stream goes through it
    const StreamId stream = TestStream(52);
    std::vector<int64_t> queued;
    int64_t t = 1000;
    auto chunk = [&](uint32_t last) { QueueChunk(rig, stream, t, queued, last); };
    auto written = [&](uint32_t flags) { return Written(rig, stream, flags); };
    auto reported = [&](uint32_t code) {
        return rig.observer().WaitFor(
            [&](const ObservedEvent& e) {
                return e.name == "OnFileError" && e.value == code && e.path.find(L".bdt") != std::wstring::npos;
            },
            1, std::chrono::seconds(20));
    };
    auto fileErrors = [&] {
        size_t n = 0;
        for (const ObservedEvent& e : rig.observer().Events()) n += e.name == "OnFileError";
        return n;
    };

    chunk(2 | kMarker);
    ASSERT_TRUE(written(2 | kMarker));
    faults.FailAll(FaultOp::kOpen, L".bdt");
    chunk(4 | kMarker);
    ASSERT_TRUE(written(4 | kMarker));
    rig.writer().Pause();  // the round is named; the files are let go only now
    EXPECT_EQ(fileErrors(), 0u) << "the second batch opened a block file again";
    EXPECT_EQ(StoredTimes(rig, v, stream), queued);
    faults.ClearFaults();
    rig.writer().Resume();

    chunk(2 | (kMarker << 1));  // opens the files again (the pause let them go)
    ASSERT_TRUE(written(2 | (kMarker << 1)));
    faults.FailAll(FaultOp::kFlush, L".bdt");
    faults.FailAll(FaultOp::kOpen, L".bdt");
    chunk(4 | (kMarker << 1));
    EXPECT_TRUE(reported(kResultFlushFailed)) << "a flush through the held file";
    EXPECT_TRUE(reported(kResultOpenFailed)) << "the files are opened again after the failure";
    faults.ClearFaults();
    chunk(2 | kMarker | (kMarker << 1));
    ASSERT_TRUE(written(2 | kMarker | (kMarker << 1)));
    rig.writer().Pause();
    EXPECT_EQ(rig.writer().GetQueuedCount(stream), 0u);
    EXPECT_EQ(StoredTimes(rig, v, stream), queued) << "before the stop";
    rig.writer().Resume();
    rig.DestroyWriter();
    EXPECT_EQ(StoredTimes(rig, v, stream), queued) << "after the stop";
}

// The stream fills its block while the fault is on: the block change meets it (the new block's
// files cannot be opened, its reset headers cannot be written or flushed, the table that names
// it cannot be saved). Reported, resumed once the fault is over, each record stored once and in
// order across the two blocks, before the stop, after it and after a new writer went on.
TEST(WriterFaultTest, BlockChangeDuringAFaultIsReportedAndLosesNothing) {
    constexpr uint32_t kSmallBlock = 0x40000;  // 256 KiB: about 120 of the records below
    const std::wstring second = BlockFileName(NthBlockId(1)) + L".";
    const std::wstring firstData = BlockFileName(NthBlockId(0)) + L".bdt";
    struct ChangeCase {
        const char* name;
        FaultOp op;
        std::wstring file;
        uint32_t code;
        bool linkOnly = false;  // only the writes that set the next-block link of the file's header
    };
    const std::vector<ChangeCase> cases = {
        {"new block's files cannot be opened", FaultOp::kOpen, second, kResultOpenFailed},
        {"new block's reset headers cannot be written", FaultOp::kWrite, second, kResultWriteFailed},
        {"new block's reset headers cannot be flushed", FaultOp::kFlush, second, kResultFlushFailed},
        {"table naming the new block cannot be saved", FaultOp::kWrite, L"Database.scm", kResultWriteFailed},
        {"old block's next-block link cannot be written", FaultOp::kWrite, firstData, kResultWriteFailed, true},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriterRig rig(kDatabaseModePreallocated);
        const VolumeInfo v = rig.AddVolume(4, 0, kSmallBlock);
        rig.observer().CapturePaths(true);
        const StreamId stream = TestStream(51);
        std::vector<int64_t> queued;
        int64_t t = 1000;
        auto chunk = [&](int count, uint32_t last) { QueueChunk(rig, stream, t, queued, last, count, 10); };
        auto written = [&](uint32_t flags) { return Written(rig, stream, flags); };
        auto stored = [&] { return StoredTimes(rig, v, stream, 4, kSmallBlock); };

        chunk(100, 2 | kMarker);  // most of the first block, named before the fault
        ASSERT_TRUE(written(2 | kMarker));
        rig.writer().Pause();
        rig.writer().Resume();
        {
            FaultFileEnv faults;
            if (c.linkOnly)
                faults.FailWritesChanging(c.file, 41, 45);  // the next-block field of the header
            else
                faults.FailAll(c.op, c.file);
            chunk(60, 4 | kMarker);  // fills the first block: the change meets the fault
            ASSERT_TRUE(rig.observer().WaitFor(
                [&](const ObservedEvent& e) {
                    return e.name == "OnFileError" && e.value == c.code && e.path.find(c.file) != std::wstring::npos;
                },
                1, std::chrono::seconds(20)))
                << "the fault reaches the client";
            faults.ClearFaults();
            chunk(30, 2 | kMarker | (kMarker << 1));
            ASSERT_TRUE(written(2 | kMarker | (kMarker << 1)));
            rig.writer().Pause();
            EXPECT_EQ(rig.writer().GetQueuedCount(stream), 0u);
            EXPECT_EQ(stored(), queued) << "before the stop";
        }  // while paused: the writer holds no file of the fault environment
        rig.writer().Resume();
        rig.DestroyWriter();
        EXPECT_EQ(stored(), queued) << "after the stop";
        rig.NewWriter();
        chunk(20, 4 | kMarker);
        rig.DestroyWriter();
        EXPECT_EQ(stored(), queued) << "after a restart";
    }
}

// A flush fault at the stop stays with its stream. Every stream's last records are still queued
// when the writer stops; the stop writes the streams together and settles their files side by
// side. One stream's block files cannot be flushed: only that block is reported, its unflushed
// batch is not named (and reported as lost), and every other stream is stored whole, with the
// timeline range up to its last record; a new writer goes on after what each stream's headers name.
TEST(WriterFaultTest, AFlushFaultAtTheStopStaysWithItsStream) {
    constexpr int kStreams = 5;
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(8);
    rig.observer().CapturePaths(true);
    std::vector<StreamId> streams;
    for (int s = 0; s < kStreams; ++s) streams.push_back(TestStream(static_cast<uint8_t>(60 + s)));
    std::vector<std::vector<int64_t>> queued(kStreams);
    int64_t t = 1000;
    auto chunk = [&](int s, uint32_t last) { QueueChunk(rig, streams[s], t, queued[s], last); };
    auto stored = [&](int s) { return StoredTimes(rig, v, streams[s], 8); };

    for (int s = 0; s < kStreams; ++s) chunk(s, 2 | kMarker);
    for (int s = 0; s < kStreams; ++s)
        ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) {
            return e.name == "OnStreamStateChanged" && e.stream == streams[s] && e.value == (2 | kMarker);
        }));
    rig.writer().Pause();  // completes the round in flight: the first batches are named
    const std::vector<int64_t> named = stored(0);
    ASSERT_EQ(named, queued[0]);
    const std::vector<BlockContent> blocks = ReadStreamBlocks(rig.DataFolder(v), 8, streams[0], kBlockSize32MiB);
    ASSERT_EQ(blocks.size(), 1u);
    const std::wstring failing = BlockFileName(blocks[0].id) + L".";
    {
        FaultFileEnv faults;
        faults.FailAll(FaultOp::kFlush, failing);
        for (int s = 0; s < kStreams; ++s) chunk(s, 4 | kMarker);  // queued while the writer is paused
        rig.writer().Resume();
        rig.DestroyWriter();  // the stop writes and settles them
    }
    const size_t reported = FlushFailuresOf(rig, failing);
    EXPECT_GT(reported, 0u) << "the failed flush reaches the client";
    EXPECT_TRUE(rig.observer().WaitFor([](const ObservedEvent& e) { return e.name == "OnError" && e.value == kResultWriteFailed; },
                                       1, std::chrono::milliseconds(0)))
        << "the records that could not be stored at the stop are reported";
    EXPECT_EQ(stored(0), named) << "nothing unflushed is named";
    for (int s = 1; s < kStreams; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(stored(s), queued[s]);
        const std::vector<BlockContent> b = ReadStreamBlocks(rig.DataFolder(v), 8, streams[s], kBlockSize32MiB);
        ASSERT_EQ(b.size(), 1u);
        ASSERT_FALSE(b[0].ranges.empty());
        const int64_t end = b[0].ranges.back().end;  // a copy of a packed field
        EXPECT_EQ(end, queued[s].back()) << "the newest range is settled at the stop";
    }

    // The lost batch of stream 0 stays lost; everything goes on after what the headers name.
    queued[0] = named;
    rig.NewWriter();
    for (int s = 0; s < kStreams; ++s) chunk(s, 2 | kMarker);
    rig.DestroyWriter();
    for (int s = 0; s < kStreams; ++s) EXPECT_EQ(stored(s), queued[s]) << "after a restart, stream " << s;
}

// Many streams start their blocks in one round while one of those blocks cannot be flushed. Blocks
// written before (freed since: their headers still name a former owner): the new blocks' reset
// headers are all flushed, side by side, before the round writes its first record. Blocks never
// written: no flush of their own, the reset goes to the disk with the round's data, before any
// header names a record. Either way only the stream of the failing block is reported, nothing of
// it is named, the others are stored whole, and the failing stream is stored whole once the fault
// is over.
TEST(WriterFaultTest, BlockStartsOfARoundFlushTogetherAndAFaultStaysWithItsStream) {
    for (const bool used : {true, false}) {
        SCOPED_TRACE(used ? "blocks written before" : "blocks never written");
        constexpr int kStreams = 6;
        WriterRig rig(kDatabaseModePreallocated);
        const VolumeInfo v = rig.AddVolume(kStreams);  // every block is started in the round
        rig.observer().CapturePaths(true);
        const VolumeTables tables = ReadVolumeTables(rig.kind(), v.Path);
        ASSERT_TRUE(tables.ok);
        ASSERT_EQ(tables.entries.size(), static_cast<size_t>(kStreams));
        for (const SchemaEntry& entry : tables.entries) {
            if (!used) break;
            const BlockId id = entry.blockId;  // a copy of a packed field
            std::wstring paths[3];
            ASSERT_TRUE(BuildBlobIndexFilePath(rig.DataFolder(v), id, paths[0]) &&
                        BuildBlobDataFilePath(rig.DataFolder(v), id, paths[1]) &&
                        BuildBlobTimelineFilePath(rig.DataFolder(v), id, paths[2]));
            for (const std::wstring& path : paths)  // a former owner's stream in the header
                for (uint32_t at = 12; at < 28; at += 4) {
                    ASSERT_TRUE(PatchU32(path, at, 0x5EED0000u + at));
                }
        }
        const BlockId failingId = tables.entries[kStreams / 2].blockId;  // a copy of a packed field
        const std::wstring failing = BlockFileName(failingId) + L".";

        std::vector<StreamId> streams;
        for (int s = 0; s < kStreams; ++s) streams.push_back(TestStream(static_cast<uint8_t>(80 + s)));
        std::vector<std::vector<int64_t>> queued(kStreams);
        auto stored = [&](int s) { return StoredTimes(rig, v, streams[s], kStreams); };
        auto markerSeen = [&](int s) {
            return rig.observer().WaitFor([&](const ObservedEvent& e) {
                return e.name == "OnStreamStateChanged" && e.stream == streams[s] && e.value == (2 | kMarker);
            });
        };

        FaultFileEnv faults;
        faults.FailAll(FaultOp::kFlush, failing);
        faults.StartJournal();
        rig.writer().Pause();  // every stream's batch is queued before the round takes them
        int64_t t = 1000;
        for (int s = 0; s < kStreams; ++s) QueueChunk(rig, streams[s], t, queued[s], 2 | kMarker);
        rig.writer().Resume();
        ASSERT_TRUE(rig.observer().WaitFor([](const ObservedEvent& e) { return e.name == "OnFileError"; }));
        int failingStream = -1;
        for (int s = 0; s < kStreams; ++s) {
            const std::vector<BlockContent> b = ReadStreamBlocks(rig.DataFolder(v), kStreams, streams[s], kBlockSize32MiB);
            if (!b.empty() && b[0].id == failingId) failingStream = s;
            if (failingStream != s) {
                ASSERT_TRUE(markerSeen(s)) << "stream " << s << " is recorded while another fails";
            }
        }
        rig.writer().Pause();  // the round in flight is named
        const std::vector<FaultFileEnv::JournalEntry> journal = faults.TakeJournal();
        ASSERT_GE(failingStream, 0) << "the failing block went to one of the round's streams";

        const size_t reported = FlushFailuresOf(rig, failing);
        EXPECT_GT(reported, 0u);
        EXPECT_TRUE(stored(failingStream).empty()) << "nothing of the failing stream is named";
        for (int s = 0; s < kStreams; ++s) {
            if (s == failingStream) continue;
            EXPECT_EQ(stored(s), queued[s]) << "stream " << s;
        }

        // Every healthy block's reset reached the disk before the round wrote its first record (a
        // used block), or went with the round's data (a block never written); either way the first
        // header write after the block's first record follows a flush of the block's data file.
        size_t firstRecord = journal.size();
        for (size_t n = 0; n < journal.size(); ++n) {
            const FaultFileEnv::JournalEntry& e = journal[n];
            if (e.kind == FaultFileEnv::JournalEntry::kWrite && e.path.find(L".bdt") != std::wstring::npos &&
                e.offset >= static_cast<int64_t>(sizeof(BlockFileHeader))) {
                firstRecord = n;
                break;
            }
        }
        ASSERT_LT(firstRecord, journal.size());
        for (const SchemaEntry& entry : tables.entries) {
            const BlockId id = entry.blockId;  // a copy of a packed field
            if (id == failingId) continue;
            const std::wstring data = BlockFileName(id) + L".bdt";
            auto isData = [&](size_t n) { return journal[n].path.find(data) != std::wstring::npos; };
            bool flushed = false;
            for (size_t n = 0; n < firstRecord && !flushed; ++n)
                flushed = journal[n].kind == FaultFileEnv::JournalEntry::kFlush && isData(n);
            EXPECT_EQ(flushed, used) << "block " << id << ": the reset is flushed on its own only over a former owner";
            size_t ownRecord = journal.size(), flush = journal.size(), naming = journal.size();
            for (size_t n = 0; n < journal.size(); ++n) {
                if (!isData(n)) continue;
                const bool write = journal[n].kind == FaultFileEnv::JournalEntry::kWrite;
                if (ownRecord == journal.size()) {
                    if (write && journal[n].offset >= static_cast<int64_t>(sizeof(BlockFileHeader))) ownRecord = n;
                } else if (flush == journal.size() && journal[n].kind == FaultFileEnv::JournalEntry::kFlush) {
                    flush = n;
                } else if (write && journal[n].offset == 0 && naming == journal.size()) {
                    naming = n;
                }
            }
            ASSERT_LT(ownRecord, journal.size()) << "block " << id;
            ASSERT_LT(naming, journal.size()) << "block " << id << ": a header names the round's records";
            EXPECT_LT(flush, naming) << "block " << id << ": the records are durable before a header names them";
        }
        if (used) {
            EXPECT_GE(rig.writer().GetBlockStartFlushCount(), static_cast<uint64_t>(kStreams));
        } else {
            EXPECT_EQ(rig.writer().GetBlockStartFlushCount(), 0u);
        }

        // Once the fault is over the failing stream enters its block again and is stored whole.
        faults.ClearFaults();
        rig.writer().Resume();
        EXPECT_TRUE(markerSeen(failingStream));
        rig.DestroyWriter();
        for (int s = 0; s < kStreams; ++s) EXPECT_EQ(stored(s), queued[s]) << "after the fault, stream " << s;
    }
}

// The old block's next-block link alone cannot be written (the allocator's link patch and the
// writer's header both fail; every other write of the file goes through): reported, and playback
// finds the next block by time, forward and backward, whole; recording goes on after the fault.
TEST(WriterFaultTest, OldBlocksLinkThatCannotBeWrittenLosesNothingInPlayback) {
    FaultFileEnv faults;  // outlives the rig: the writer's files are opened through it
    PlaybackRig rig;
    const VolumeInfo v = rig.AddVolume(8);
    rig.observer().CapturePaths(true);
    const std::wstring firstData = BlockFileName(NthBlockId(0)) + L".bdt";
    faults.FailWritesChanging(firstData, 41, 45);
    const StreamId stream = TestStream(52);
    Plan p = MakePlan(stream, 500000, 40, 1000, 25);  // about three blocks
    const Plan before(p.begin(), p.begin() + 600);
    ASSERT_TRUE(rig.Record(before));
    EXPECT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) {
        return e.name == "OnFileError" && e.value == kResultWriteFailed && e.path.find(firstData) != std::wstring::npos;
    })) << "the failed link reaches the client";
    EXPECT_GE(faults.InjectedFaults(), 1);
    std::wstring bdt;
    ASSERT_TRUE(BuildBlobDataFilePath(rig.DataFolder(v), NthBlockId(0), bdt));
    const std::vector<uint8_t> header = ReadAll(bdt, 89);
    ASSERT_GE(header.size(), 45u);
    EXPECT_EQ(header[41] & header[42] & header[43] & header[44], 0xFF) << "no link in the old block's data header";
    EXPECT_TRUE(Delivered(rig.Play(Condition({stream}, before.front().time, before.back().time)), before));
    EXPECT_TRUE(Delivered(rig.Play(Condition({stream}, before.back().time + 1, before.front().time, false)),
                          Plan(before.rbegin(), before.rend())));

    faults.ClearFaults();
    const Plan after(p.begin() + 600, p.end());
    ASSERT_TRUE(rig.Record(after));
    EXPECT_TRUE(Delivered(rig.Play(Condition({stream}, p.front().time, p.back().time)), p));
    EXPECT_TRUE(Delivered(rig.Play(Condition({stream}, p.back().time + 1, p.front().time, false)),
                          Plan(p.rbegin(), p.rend())));
}

// A volume left while its block's headers and timeline can still be written (only the records of
// the stream's block fail): the block keeps timeline ranges over every record its header names,
// also those of its last named batch, whose ranges the next batch there would have named.
TEST(WriterFaultTest, BlockLeftForAnotherVolumeKeepsTheRangesOfItsLastBatch) {
    FaultFileEnv faults;  // outlives the rig: the writer's files are opened through it
    PlaybackRig rig;
    const VolumeInfo a = rig.AddVolume(4);
    const VolumeInfo b = rig.AddVolume(4);
    rig.observer().CapturePaths(true);
    const StreamId stream = TestStream(53);
    Plan p = MakePlan(stream, 600000, 40, 200, 10, 900);
    for (size_t end : {60u, 200u}) p[end - 1].record->header().flags |= kMarker;
    auto written = [&](size_t n) {
        return rig.observer().WaitFor(
            [&](const ObservedEvent& e) {
                return e.name == "OnStreamStateChanged" && e.stream == stream && e.value == (2 | kMarker);
            },
            n);
    };
    ASSERT_TRUE(rig.Feed(Plan(p.begin(), p.begin() + 60)));
    ASSERT_TRUE(written(1));
    rig.writer().Pause();  // the batch is named
    std::wstring bdt;
    ASSERT_TRUE(BuildBlobDataFilePath(rig.DataFolder(a), NthBlockId(0), bdt));
    faults.FailWritesChanging(bdt, kBlockFileHeaderSize, INT64_MAX);  // its records, not its header
    rig.writer().Resume();
    ASSERT_TRUE(rig.Feed(Plan(p.begin() + 60, p.end())));
    ASSERT_TRUE(written(2)) << "recording goes on on the other volume";
    rig.writer().Pause();
    faults.ClearFaults();
    rig.writer().Resume();
    rig.FlushWriter();

    const std::vector<BlockContent> left = ReadStreamBlocks(rig.DataFolder(a), 4, stream, kPlaybackBlockSize);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].ok()) << left[0].error;
    ASSERT_EQ(left[0].records.size(), 60u);
    for (const StoredRecord& r : left[0].records) {
        const int64_t time = r.header.time;
        EXPECT_TRUE(std::any_of(left[0].ranges.begin(), left[0].ranges.end(), [&](const TimelineEntry& range) {
            return range.begin <= time && time <= range.end;
        })) << "record at " << time << " in no range";
    }
    int64_t begin = 0, end = 0;
    ASSERT_TRUE(rig.schemas().GetVolumeStreamTimeRange(b.VolumeId, stream, begin, end));
    EXPECT_EQ(end, p.back().time);
    EXPECT_TRUE(Delivered(rig.Play(Condition({stream}, p.front().time, p.back().time)), p));
    EXPECT_TRUE(Delivered(rig.Play(Condition({stream}, p.back().time + 1, p.front().time, false)),
                          Plan(p.rbegin(), p.rend())));
}

// Log lines of that level containing both texts.
size_t CountLines(const LogCapture& log, int level, const std::wstring& text, const std::wstring& path) {
    size_t n = 0;
    for (const LogCapture::Line& line : log.Lines())
        n += line.level == level && line.message.find(text) != std::wstring::npos &&
             line.message.find(path) != std::wstring::npos;
    return n;
}

// One volume of two keeps failing (writes, space or opens, limited to its folder): it is left for
// new blocks and reported once, every stream goes on on the other volume while the fault lasts,
// and once the fault is over a probe brings the volume back and new blocks come from it again.
// Every stream plays back whole, in order and once, across both volumes, forward and backward.
// With probes while the fault lasts, every block change tries the volume, fails there and moves
// back, and that loses nothing either.
TEST(WriterFaultTest, FailingVolumeIsLeftAndRecordingGoesOnOnTheOther) {
    enum class VolumeFault { kEio, kNoSpace, kOpen };
    struct VolumeCase {
        const char* name;
        VolumeFault fault;
        bool probeDuringFault;
    };
    const VolumeCase cases[] = {
        {"EIO until cleared", VolumeFault::kEio, false},
        {"ENOSPC", VolumeFault::kNoSpace, false},
        {"failed open", VolumeFault::kOpen, false},
        {"ENOSPC, probed", VolumeFault::kNoSpace, true},
        {"failed open, probed", VolumeFault::kOpen, true},
    };
    for (const VolumeCase& c : cases) {
        const VolumeFault fault = c.fault;
        SCOPED_TRACE(c.name);
        LogCapture log;
        Drovik::SysLog::SetLevel(3);
        FaultFileEnv faults;  // outlives the rig: the writer's files are opened through it
        PlaybackRig rig;
        const VolumeInfo a = rig.AddVolume(16);
        const VolumeInfo b = rig.AddVolume(16);
        ASSERT_FALSE(a.VolumeId.IsNull());
        ASSERT_FALSE(b.VolumeId.IsNull());
        rig.schemas().SetVolumeProbeInterval(60000);  // no probe while the fault lasts
        rig.observer().CapturePaths(true);

        // Three streams, three phases of 90 records (about 70 fill a block): before, during and
        // after the fault. The last record of every phase carries a marker in its flags, whose
        // stream state tells that the phase is written.
        constexpr size_t kPhase = 90;
        std::vector<StreamId> streams = {TestStream(61), TestStream(62), TestStream(63)};
        std::vector<Plan> plans;
        for (const StreamId& s : streams) {
            plans.push_back(MakePlan(s, 100000, 40, 3 * kPhase, 10, 3500));
            for (size_t phase = 0; phase < 3; ++phase)
                plans.back()[(phase + 1) * kPhase - 1].record->header().flags |= kMarker << phase;
        }
        auto feed = [&](size_t phase) {
            std::vector<Plan> slices;
            for (const Plan& p : plans) slices.emplace_back(p.begin() + phase * kPhase, p.begin() + (phase + 1) * kPhase);
            return rig.Feed(MergeOrder(slices, true));
        };
        auto written = [&](size_t phase) {
            for (const StreamId& s : streams)
                if (!rig.observer().WaitFor([&](const ObservedEvent& e) {
                        return e.name == "OnStreamStateChanged" && e.stream == s && e.value == (2 | (kMarker << phase));
                    }))
                    return false;
            return true;
        };
        const std::wstring leftText = L"volume left for new blocks";
        const std::wstring backText = L"volume back for new blocks";

        ASSERT_TRUE(feed(0));
        ASSERT_TRUE(written(0));
        // The round in flight may still be naming its batch when the fault begins: a block whose
        // first batch fails then stays linked in the chain naming nothing, and playback goes on
        // past it through the block table.
        {
            const std::wstring folder = a.Path;
            switch (fault) {
                case VolumeFault::kEio: faults.FailAll(FaultOp::kWrite, folder); break;
                case VolumeFault::kNoSpace: faults.SetDiskSpace(0, folder); break;
                case VolumeFault::kOpen: faults.FailAll(FaultOp::kOpen, folder); break;
            }
            if (c.probeDuringFault) rig.schemas().SetVolumeProbeInterval(0);
            ASSERT_TRUE(feed(1));
            // Written on the other volume while the fault lasts.
            ASSERT_TRUE(written(1)) << "recording goes on on the other volume";
            EXPECT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) {
                return e.name == "OnFileError" && e.path.find(folder) != std::wstring::npos;
            })) << "the failures reach the client";
            EXPECT_EQ(CountLines(log, 2, leftText, a.Path), 1u) << "left once";
            EXPECT_EQ(CountLines(log, 3, backText, a.Path), 0u);
            for (const ObservedEvent& e : rig.observer().Events())
                if (e.name == "OnFileError" && e.path.find(folder) == std::wstring::npos) {
                    std::wstring lines;
                    for (const LogCapture::Line& l : log.Lines())
                        if (l.level <= 2) lines += l.message + L"\n";
                    ADD_FAILURE() << "only the failing volume: \"" << e.path << "\" code " << e.value << "\n" << lines;
                }
            faults.ClearFaults();
            rig.schemas().SetVolumeProbeInterval(0);  // the next block handed out probes the volume
            ASSERT_TRUE(feed(2));
            ASSERT_TRUE(written(2));
        }
        rig.FlushWriter();
        EXPECT_EQ(CountLines(log, 2, leftText, a.Path), 1u);
        EXPECT_EQ(CountLines(log, 3, backText, a.Path), 1u) << "back once";
        EXPECT_EQ(CountLines(log, 2, leftText, b.Path), 0u);

        // New blocks came from the volume again: some stream recorded the last phase there.
        bool backOnA = false;
        for (size_t i = 0; i < streams.size(); ++i) {
            int64_t begin = 0, end = 0;
            if (rig.schemas().GetVolumeStreamTimeRange(a.VolumeId, streams[i], begin, end) && end >= plans[i][2 * kPhase].time)
                backOnA = true;
        }
        EXPECT_TRUE(backOnA) << "no block of the volume taken after the fault";

        for (size_t i = 0; i < streams.size(); ++i) {
            SCOPED_TRACE("stream " + std::to_string(i));
            const Plan& p = plans[i];
            EXPECT_TRUE(Delivered(rig.Play(Condition({streams[i]}, p.front().time, p.back().time)), p));
            Plan reversed(p.rbegin(), p.rend());
            EXPECT_TRUE(Delivered(rig.Play(Condition({streams[i]}, p.back().time + 1, p.front().time, false)), reversed));
        }
    }
}

}  // namespace
