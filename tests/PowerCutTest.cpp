// Durability across a power cut, simulated over the file-environment seam: a recording is made
// with every write, resize and flush logged in order; then, for cuts at seeded random points of
// that log, the volume is rebuilt as the cut could have left it under three models (only what was
// flushed; what was flushed and a random part of the later writes, torn at sector boundaries;
// everything written) and opened by a new root. Every stream is played forward and backward;
// every record played must be one that was queued, byte for byte (payloads follow from the
// stream and the record's sequence number), and each stream an in-order prefix without a hole.
// Then more is recorded on the rebuilt volume, and after that writer's clean stop what was played
// before must still be played, followed by the new records. Each image is also repaired by the
// recovery: a second check then finds nothing, every record played before still plays both ways,
// and recording goes on.
//
// Every image is opened as a mount opens it: a block table or last-block file that a cut tore (a
// digest that no longer matches, a header counting more than its file holds) is rebuilt from the
// block files first, so every image loads. The lower bound: every record that the image's block
// headers name, in an intact record chain, plays back forward and backward after the restart,
// for every stream; then the writer records on without a failed write. Cuts fall at random points
// of the whole recording and at random operation boundaries of the table and the last-block file.
//
// Randomised and seeded: the seed is printed; CORVANE_POWERCUT_SEED=<n> reruns one sequence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/FaultFileEnv.h"
#include "support/PlaybackFixture.h"
#include "support/RecordingProcess.h"
#include "support/RecoveryFixture.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;
namespace fs = std::filesystem;
using Journal = std::vector<FaultFileEnv::JournalEntry>;
using Images = std::map<std::wstring, std::vector<uint8_t>>;  // path relative to the volume -> bytes

constexpr uint32_t kStreams = 3;
constexpr uint32_t kRecords = 150;  // per stream, first recording
constexpr uint32_t kGop = 15;
constexpr uint32_t kBlockBytes = 0x100000;
constexpr uint32_t kBlockCount = 12;
constexpr int64_t kTime0 = 1700000000000;
constexpr int64_t kFrameMs = 40;

StreamId CutStream(uint32_t s) { return TestStream(300 + s, static_cast<uint8_t>(s + 1)); }
int64_t TimeOf(uint32_t seq) { return kTime0 + int64_t{seq} * kFrameMs; }
uint32_t SeedOf(uint32_t s, uint32_t seq) { return s * 100003u + seq * 7u + 1; }
size_t SizeOf(uint32_t seq) { return seq % kGop == 0 ? 12000 : 2000 + (seq * 613u) % 3000; }

// Everything below `root`, by path relative to it.
Images Snapshot(const std::wstring& root) {
    Images images;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(root)))
        if (e.is_regular_file()) images[e.path().wstring().substr(root.size())] = ReadAll(e.path().wstring());
    return images;
}

void Apply(std::vector<uint8_t>& file, const FaultFileEnv::JournalEntry& e, size_t keep) {
    if (e.kind == FaultFileEnv::JournalEntry::kResize) {
        file.resize(static_cast<size_t>(e.offset));
        return;
    }
    const size_t at = static_cast<size_t>(e.offset);
    if (file.size() < at + keep) file.resize(at + keep);
    std::memcpy(file.data() + at, e.bytes.data(), keep);
}

bool IsBlockFile(const std::wstring& path) {
    const std::wstring ext = path.size() > 4 ? path.substr(path.size() - 4) : L"";
    return ext == L".bdt" || ext == L".bdx" || ext == L".btl";
}

// The sequence numbers of stream `s` that the image's .bdt headers name, walking each named
// record chain from its first record and stopping where the chain breaks.
std::set<uint32_t> NamedRecords(const Images& image, uint32_t s) {
    std::set<uint32_t> named;
    const StreamId stream = CutStream(s);
    for (const auto& [rel, bytes] : image) {
        if (rel.size() < 4 || rel.substr(rel.size() - 4) != L".bdt" || bytes.size() < kBlockFileHeaderSize) continue;
        BlockFileHeader h;
        std::memcpy(&h, bytes.data(), sizeof h);
        if (h.headerSize != kBlockFileHeaderSize || StreamFromBytes(h.streamGuid, h.streamChannel) != stream ||
            h.firstEntry < static_cast<int32_t>(kBlockFileHeaderSize) || h.lastEntry < h.firstEntry)
            continue;
        int64_t at = h.firstEntry;
        for (;;) {
            RecordHeader r;
            if (at + kRecordHeaderSize > static_cast<int64_t>(bytes.size())) break;
            std::memcpy(&r, bytes.data() + at, sizeof r);
            const int64_t dt = r.time - kTime0;
            if (r.headerSize != kRecordHeaderSize || StreamFromBytes(r.streamGuid, r.streamChannel) != stream || dt < 0 ||
                dt % kFrameMs != 0 || at + static_cast<int64_t>(RecordFileSize(r)) > static_cast<int64_t>(bytes.size()))
                break;
            named.insert(static_cast<uint32_t>(dt / kFrameMs));
            if (at == h.lastEntry || r.nextRecord <= at || r.nextRecord > h.lastEntry) break;
            at = r.nextRecord;
        }
    }
    return named;
}

enum class Model { kFlushedOnly, kFlushedAndSomeLater, kEverything };
const char* NameOf(Model m) {
    return m == Model::kFlushedOnly ? "only what was flushed"
                                    : m == Model::kFlushedAndSomeLater ? "flushed and part of the rest" : "everything";
}

// The files as a power cut after the first `cut` journal entries leaves them (`cut` falls between
// two operations).
Images Rebuild(const Images& base, const Journal& journal, size_t cut, Model model, const std::wstring& root,
               std::mt19937_64& random) {
    Images images = base;
    std::map<std::wstring, size_t> lastFlush;  // path -> index of its last flush before the cut
    for (size_t i = 0; i < cut; ++i)
        if (journal[i].kind == FaultFileEnv::JournalEntry::kFlush) lastFlush[journal[i].path] = i;
    bool writtenBack = false;  // of the operation the entry belongs to
    for (size_t i = 0; i < cut; ++i) {
        const FaultFileEnv::JournalEntry& e = journal[i];
        if (e.kind == FaultFileEnv::JournalEntry::kFlush || e.path.compare(0, root.size(), root) != 0) continue;
        std::vector<uint8_t>& file = images[e.path.substr(root.size())];
        auto flushed = lastFlush.find(e.path);
        const bool durable = flushed != lastFlush.end() && i < flushed->second;
        // Written back in part: block files slice by slice, each torn at a 512-byte boundary of
        // the file or not; the table and the last-block file (one write each) whole or not at all.
        if (!e.continues || IsBlockFile(e.path)) writtenBack = random() % 2 == 0;
        if (durable || model == Model::kEverything) {
            Apply(file, e, e.bytes.size());
        } else if (model == Model::kFlushedAndSomeLater && writtenBack) {
            size_t keep = e.bytes.size();
            if (e.kind == FaultFileEnv::JournalEntry::kWrite && IsBlockFile(e.path) && random() % 3 == 0) {
                const size_t end = static_cast<size_t>(e.offset) + e.bytes.size();
                const size_t boundary = (static_cast<size_t>(e.offset) / 512 + 1 + random() % 4) * 512;
                keep = boundary < end ? boundary - static_cast<size_t>(e.offset) : e.bytes.size();
            }
            Apply(file, e, keep);
        }
    }
    return images;
}

void WriteImages(const Images& images, const std::wstring& root) {
    for (const auto& [rel, bytes] : images) {
        const fs::path path(root + rel);
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(WriteAll(path.wstring(), bytes));
    }
}

// A root, block allocator and error handler for one volume, as a restarted process has them.
struct Process : RecordingProcess {
    using RecordingProcess::RecordingProcess;

    // Queues records `from` .. `to` - 1 of every stream and stops the writer (a clean stop).
    void Record(uint32_t from, uint32_t to) {
        WriteQueryImpl* writer = NewWriter();
        for (uint32_t seq = from; seq < to; ++seq)
            for (uint32_t s = 0; s < kStreams; ++s) {
                BlobRecordBuilder b(CutStream(s));
                b.Time(TimeOf(seq)).Flags(2);
                if (seq % kGop == 0)
                    b.KeyFrame(SizeOf(seq), SeedOf(s, seq));
                else
                    b.DeltaFrame(SizeOf(seq), SeedOf(s, seq));
                OwnedBlobRecord r = b.Build();
                int rc = kResultQueueFull;
                while (rc == kResultQueueFull) rc = writer->QueryStream(r.get());
                EXPECT_EQ(rc, kResultOk) << "stream " << s << " seq " << seq;
            }
        StopWriter(writer);
    }

    // The sequence numbers a read of stream `s` delivers (forward: ascending time), after
    // checking each record byte for byte; a foreign or torn record fails the test.
    std::vector<uint32_t> Play(uint32_t s, bool forward) {
        std::vector<uint32_t> seqs;
        ReadCondition c = Condition({CutStream(s)}, forward ? kTime0 - 1000 : TimeOf(100000),
                                    forward ? TimeOf(100000) : kTime0 - 1000, forward);
        auto* query = new ReadQueryImpl(root, &errors, &schemas);
        static_cast<ReadQuery*>(query)->AddRef();
        ResultWaiter waiter;
        query->SetObserver(&waiter);
        EXPECT_EQ(query->Execute(&c), kResultOk);
        EXPECT_TRUE(waiter.WaitFor(1));
        if (waiter.Count() > 0) {
            const Playback p = ReadAll(waiter.Last());
            EXPECT_TRUE(p.getCodes.empty()) << "GetRecord failed with " << p.getCodes[0];
            for (const PlayedRecord& r : p.records) {
                const int64_t dt = r.header.time - kTime0;
                const uint32_t seq = static_cast<uint32_t>(dt / kFrameMs);
                const bool known = dt >= 0 && dt % kFrameMs == 0 && r.s1.size() == 1 && r.p1.size() == 1 &&
                                   r.p1[0].size() == SizeOf(seq);
                bool same = known;
                for (size_t i = 0; same && i < r.p1[0].size(); ++i) same = r.p1[0][i] == PatternByte(SeedOf(s, seq), i);
                EXPECT_TRUE(same) << "stream " << s << ": a record played back is not one that was queued (time "
                                  << r.header.time << ")";
                if (!same) break;
                seqs.push_back(seq);
            }
        }
        static_cast<ReadQuery*>(query)->Release();
        return seqs;
    }
};

// Why a volume's table does not load, and the last operations on the table and the last-block
// file before the cut and the first after it: for the message of a failure.
std::string DescribeLoadFailure(const VolumeInfo& volume, const Journal& journal, size_t cut) {
    SchemaManager schemas(StorageKindOfMode(kDatabaseModePreallocated));
    std::string text = "load gives " + std::to_string(schemas.LoadSchema(volume)) + "; the table's operations:";
    auto isTableFile = [](const FaultFileEnv::JournalEntry& e) {
        const std::wstring name = fs::path(e.path).filename().wstring();
        return name == L"Database.scm" || name == L"Database.lbk";
    };
    std::vector<size_t> shown;
    for (size_t i = cut; i-- > 0 && shown.size() < 10;)
        if (isTableFile(journal[i])) shown.insert(shown.begin(), i);
    for (size_t i = cut, after = 0; i < journal.size() && after < 4; ++i)
        if (isTableFile(journal[i])) shown.push_back(i), ++after;
    const char* kinds[] = {"write", "resize", "flush"};
    for (const size_t i : shown) {
        const FaultFileEnv::JournalEntry& e = journal[i];
        const std::wstring name = fs::path(e.path).filename().wstring();
        text += "\n  " + std::to_string(i) + (i < cut ? " " : " (after the cut) ") + kinds[e.kind] + " " +
                std::string(name.begin(), name.end()) + " at " + std::to_string(e.offset) + " +" +
                std::to_string(e.bytes.size());
    }
    return text;
}

// The block table as the restarted process holds it, for the message of a failure.
std::string DescribeTable(SchemaManager& schemas, const VolumeInfo& volume) {
    Drovik::CsLocker hold(schemas.GetLock());
    Schema* schema = schemas.FindSchema(volume.VolumeId);
    if (schema == nullptr) return "no table";
    std::string text = "table (open for writing " + std::to_string(schema->GetHeader().openForWriting) + "):";
    for (uint32_t i = 0; i < schema->GetEntryCount(); ++i) {
        const SchemaEntry* e = schema->GetEntryAt(i);
        if (Schema::IsFreeEntry(*e)) continue;
        text += "\n  block " + std::to_string(i) + " channel " + std::to_string(e->streamChannel) + " order " +
                std::to_string(e->order) + " times " + std::to_string(e->beginTime - kTime0) + ".." +
                std::to_string(e->endTime - kTime0) + " used " + std::to_string(e->usedBytes);
    }
    return text;
}

// 0, 1, ..., n - 1.
bool IsPrefix(const std::vector<uint32_t>& seqs) {
    for (size_t i = 0; i < seqs.size(); ++i)
        if (seqs[i] != i) return false;
    return true;
}

// The volume the recordings are cut on: kBlockCount free blocks of kBlockBytes in `dir`.
bool MakeCutVolume(const TempDir& dir, VolumeSpec& spec, VolumeInfo& volume) {
    spec.path = dir.Sub(L"vol");
    spec.blockCount = kBlockCount;
    spec.blockFiles = true;
    spec.blockSize = kBlockBytes;
    if (!MakeVolume(spec, &volume)) return false;
    volume.AllAvs = 1;
    return true;
}

// One recording, cut at seeded points, each image checked as it is and after a repair.
void CutAndCheck(uint64_t seed) {
    std::mt19937_64 random(seed);

    TempDir dir;
    VolumeSpec spec;
    VolumeInfo volume;
    ASSERT_TRUE(MakeCutVolume(dir, spec, volume));
    const Images base = Snapshot(spec.path);

    Journal journal;
    {
        FaultFileEnv faults;
        faults.StartJournal();
        Process recording(volume);
        ASSERT_TRUE(recording.loaded);
        recording.Record(0, kRecords);
        journal = faults.TakeJournal();
    }
    ASSERT_FALSE(journal.empty());

    // The table loads after a cut behind any operation on it or on the last-block file when every
    // write before the cut reached the disk (a header never counts what its file lacks). Only
    // those two files are rebuilt: they are all that loading the table reads.
    for (size_t cut = 1; cut <= journal.size(); ++cut) {
        if (IsBlockFile(journal[cut - 1].path) || (cut < journal.size() && journal[cut].continues)) continue;
        Images tables;
        for (const auto& [rel, bytes] : base)
            if (!IsBlockFile(rel)) tables[rel] = bytes;
        for (size_t i = 0; i < cut; ++i) {
            const FaultFileEnv::JournalEntry& e = journal[i];
            if (e.kind == FaultFileEnv::JournalEntry::kFlush || IsBlockFile(e.path) ||
                e.path.compare(0, spec.path.size(), spec.path) != 0)
                continue;
            Apply(tables[e.path.substr(spec.path.size())], e, e.bytes.size());
        }
        TempDir after;
        VolumeInfo rebuilt = volume;
        rebuilt.Path = after.Sub(L"vol");
        WriteImages(tables, rebuilt.Path);
        SchemaManager schemas(StorageKindOfMode(kDatabaseModePreallocated));
        ASSERT_EQ(schemas.LoadSchema(rebuilt), kResultOk)
            << "cut after " << cut << " of " << journal.size() << " file operations, everything written: "
            << DescribeLoadFailure(rebuilt, journal, cut);
    }

    // Cuts spread over the recording, and one after the clean stop.
    std::vector<size_t> cuts;
    for (int i = 0; i < 5; ++i) {
        size_t cut = static_cast<size_t>(random() % journal.size());
        while (cut < journal.size() && journal[cut].continues) ++cut;  // not inside a gathered write
        cuts.push_back(cut);
    }
    // Operation boundaries of the table and the last-block file.
    std::vector<size_t> tableCuts;
    for (size_t cut = 1; cut < journal.size(); ++cut)
        if (!IsBlockFile(journal[cut - 1].path) && !journal[cut].continues) tableCuts.push_back(cut);
    for (int i = 0; i < 4 && !tableCuts.empty(); ++i) cuts.push_back(tableCuts[random() % tableCuts.size()]);
    cuts.push_back(journal.size());
    int tornTables = 0;
    for (const size_t cut : cuts) {
        for (const Model model : {Model::kFlushedOnly, Model::kFlushedAndSomeLater, Model::kEverything}) {
            SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(journal.size()) +
                         " file operations, " + NameOf(model));
            TempDir after;
            const std::wstring root = after.Sub(L"vol");
            const Images image = Rebuild(base, journal, cut, model, spec.path, random);
            WriteImages(image, root);
            VolumeInfo rebuilt = volume;
            rebuilt.Path = root;

            std::vector<std::vector<uint32_t>> played(kStreams);
            std::vector<std::set<uint32_t>> named(kStreams);
            for (uint32_t s = 0; s < kStreams; ++s) named[s] = NamedRecords(image, s);
            {
                uint32_t resume = 0;
                {
                    // A table or last-block file the cut tore is rebuilt as the mount opens the volume.
                    Process restarted(rebuilt);
                    ASSERT_TRUE(restarted.loaded) << "the mount's check gives " << restarted.admitted << ": "
                                                  << DescribeLoadFailure(rebuilt, journal, cut);
                    if (restarted.codes.Count(kResultVolumeRebuilt) > 0) ++tornTables;
                    EXPECT_FALSE(cut == journal.size() && restarted.codes.Count(kResultVolumeRebuilt) > 0)
                        << "a clean stop leaves files that check out";
                    for (uint32_t s = 0; s < kStreams; ++s) {
                        played[s] = restarted.Play(s, true);
                        EXPECT_TRUE(IsPrefix(played[s])) << "stream " << s << ": " << played[s].size() << " records, not a prefix";
                        std::vector<uint32_t> back = restarted.Play(s, false);
                        std::reverse(back.begin(), back.end());
                        EXPECT_EQ(back, played[s]) << "stream " << s << ": backward differs from forward";
                        // The lower bound: what the durable headers name is played.
                        const std::set<uint32_t> got(played[s].begin(), played[s].end());
                        for (const uint32_t seq : named[s])
                            if (got.count(seq) == 0) {
                                ADD_FAILURE() << "stream " << s << ": record " << seq << " is named by the block headers but "
                                              << "not played (" << played[s].size() << " played, " << named[s].size()
                                              << " named)\n" << DescribeTable(restarted.schemas, rebuilt);
                                break;
                            }
                        if (cut == journal.size()) {
                            EXPECT_EQ(played[s].size(), kRecords) << "stream " << s << ": a clean stop keeps everything";
                        }
                    }
                    if (::testing::Test::HasFailure()) return;
                    // Recording goes on after everything the first recording queued, and every
                    // write of it succeeds.
                    resume = kRecords;
                    restarted.Record(resume, resume + 2 * kGop);
                    EXPECT_EQ(restarted.codes.Count(kResultWriteFailed), 0u) << "the writer dropped records (1504)";
                    EXPECT_EQ(restarted.codes.Count(kResultSchemaNotLoaded), 0u);
                }
                Process again(rebuilt);
                ASSERT_TRUE(again.loaded);
                for (uint32_t s = 0; s < kStreams; ++s) {
                    // What was played stays (the table may have learnt of more named records
                    // meanwhile), then the new records, without a hole.
                    const std::vector<uint32_t> now = again.Play(s, true);
                    const size_t old = now.size() >= 2 * kGop ? now.size() - 2 * kGop : 0;
                    const std::vector<uint32_t> before(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(old));
                    std::vector<uint32_t> fresh(now.begin() + static_cast<std::ptrdiff_t>(old), now.end());
                    std::vector<uint32_t> want;
                    for (uint32_t seq = resume; seq < resume + 2 * kGop; ++seq) want.push_back(seq);
                    EXPECT_EQ(fresh, want) << "stream " << s << ": the new records follow";
                    EXPECT_TRUE(IsPrefix(before)) << "stream " << s;
                    EXPECT_GE(before.size(), played[s].size()) << "stream " << s << ": what was played stays";
                }
                if (::testing::Test::HasFailure()) return;
            }

            // The same image mended by the recovery, as an operator runs it after the cut: one repair
            // leaves nothing for a second run to find (the table and the last-block file agree with
            // the data files), every record played before plays again forward and backward, and
            // the writer continues on the repaired volume.
            TempDir mended;
            VolumeInfo repaired = volume;
            repaired.Path = mended.Sub(L"vol");
            WriteImages(image, repaired.Path);
            const auto first = VerifyVolumeFiles(repaired, false);
            const auto second = VerifyVolumeFiles(repaired, true);
            EXPECT_TRUE(Faults(second).empty()) << "repair: " << Describe(first) << "\nthen found: " << Describe(second);
            {
                Process afterRepair(repaired);
                ASSERT_TRUE(afterRepair.loaded);
                for (uint32_t s = 0; s < kStreams; ++s) {
                    const std::vector<uint32_t> fwd = afterRepair.Play(s, true);
                    EXPECT_TRUE(IsPrefix(fwd)) << "stream " << s << " after repair: not a prefix";
                    EXPECT_GE(fwd.size(), played[s].size()) << "stream " << s << ": the repair lost records";
                    std::vector<uint32_t> back = afterRepair.Play(s, false);
                    std::reverse(back.begin(), back.end());
                    EXPECT_EQ(back, fwd) << "stream " << s << " after repair: backward differs from forward";
                }
                if (::testing::Test::HasFailure()) return;
                afterRepair.Record(kRecords, kRecords + kGop);
            }
            Process afterMore(repaired);
            ASSERT_TRUE(afterMore.loaded);
            for (uint32_t s = 0; s < kStreams; ++s) {
                const std::vector<uint32_t> now = afterMore.Play(s, true);
                ASSERT_GE(now.size(), size_t{kGop}) << "stream " << s;
                std::vector<uint32_t> tail(now.end() - kGop, now.end());
                std::vector<uint32_t> want;
                for (uint32_t seq = kRecords; seq < kRecords + kGop; ++seq) want.push_back(seq);
                EXPECT_EQ(tail, want) << "stream " << s << ": recording goes on after the repair";
                EXPECT_TRUE(IsPrefix(std::vector<uint32_t>(now.begin(), now.end() - kGop))) << "stream " << s;
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::cout << "[ note     ] " << tornTables << " image(s) with a table or last-block file torn by the cut, rebuilt at the mount" << std::endl;
}

TEST(PowerCutTest, EveryCutLeavesPlayablePrefixesThatSurviveTheNextRecording) {
    uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("CORVANE_POWERCUT_SEED")) seed = std::strtoull(s, nullptr, 10);
    std::cout << "[ seed     ] CORVANE_POWERCUT_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    CutAndCheck(seed);
}

}  // namespace

// Seeds that once found a fault, kept as they ran then: a torn table mounted as sound and a fresh
// block's assignment never saved (2), a block whose index named fewer records than its data header
// (1633681920). The recording each seed cuts depends on thread timing, so a rerun cuts a similar
// recording, not the same one.
TEST(PowerCutTest, SeedsThatOnceFoundAFault) {
    for (const uint64_t seed : {2ull, 1633681920ull}) {
        SCOPED_TRACE("CORVANE_POWERCUT_SEED=" + std::to_string(seed));
        CutAndCheck(seed);
        if (::testing::Test::HasFailure()) return;
    }
}

// A cut in a stream's first batch of a new block, made by hand from a clean recording: the block
// the stream had just moved to keeps the table's times of that batch, while its headers name less.
//   not named   the .bdt, .bdx and .btl headers name no record yet (the batch's header phase never
//               ran): playback both ways ends with the block before; recording on starts the block
//               afresh;
//   no index    the .bdt header names the batch but the .bdx header does not (cut between the two):
//               both ways deliver every record.
// After recording on, backward playback from the end returns exactly what forward returns.
enum class FirstBatchCut { kNotNamed, kNoIndex };

void CheckFirstBatchCut(FirstBatchCut kind) {
    TempDir dir;
    VolumeSpec spec;
    VolumeInfo volume;
    ASSERT_TRUE(MakeCutVolume(dir, spec, volume));
    constexpr uint32_t kFirst = 330;  // stream 0 moves to its third block on the way
    {
        Process recording(volume);
        ASSERT_TRUE(recording.loaded);
        recording.Record(0, kFirst);
    }
    // The stream's newest block and the sequence number of its first record.
    Schema schema;
    ASSERT_EQ(schema.Load(1, volume), kResultOk);
    BlockId last = kNoBlock;
    ASSERT_EQ(schema.GetLastBlockId(CutStream(0), last), 1);
    BlockId prev = kNoBlock;
    ASSERT_EQ(schema.GetPrevBlockId(CutStream(0), last, prev), 1) << "the recording must fill more than one block";
    const std::wstring folder = DataFolderOf(spec);
    std::wstring data, index, timeline;
    ASSERT_TRUE(BuildBlobDataFilePath(folder, last, data) && BuildBlobIndexFilePath(folder, last, index) &&
                BuildBlobTimelineFilePath(folder, last, timeline));
    BlockFileHeader h{};
    ASSERT_TRUE(ReadBlockHeader(data, h));
    const uint32_t firstOfLast = static_cast<uint32_t>((h.beginTime - kTime0) / kFrameMs);
    schema.Close();

    auto nameNothing = [](const std::wstring& path) {
        BlockFileHeader b{};
        ASSERT_TRUE(ReadBlockHeader(path, b));
        b.firstEntry = b.lastEntry = kNoOffset;
        if (b.fileType == kFileTypeData) b.beginTime = b.endTime = 0;
        Patch(path, 0, b);
    };
    nameNothing(index);
    if (kind == FirstBatchCut::kNotNamed) {
        nameNothing(data);
        nameNothing(timeline);
    }
    // The table was saved while the volume was open for writing.
    std::vector<uint8_t> table = ReadAll(SchemaPathOf(spec));
    table[36] = 1;
    ASSERT_TRUE(WriteAll(SchemaPathOf(spec), table));
    ASSERT_TRUE(EditTableEntry(SchemaPathOf(spec), last, [](SchemaEntry&) {}));

    const uint32_t named = kind == FirstBatchCut::kNotNamed ? firstOfLast : kFirst;
    std::vector<uint32_t> want;
    for (uint32_t seq = 0; seq < named; ++seq) want.push_back(seq);
    {
        Process restarted(volume);
        ASSERT_TRUE(restarted.loaded);
        EXPECT_EQ(restarted.Play(0, true), want) << "forward";
        std::vector<uint32_t> back = restarted.Play(0, false);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, want) << "backward from the end returns what forward returns";
        restarted.Record(kFirst, kFirst + 2 * kGop);
        EXPECT_EQ(restarted.codes.Count(kResultWriteFailed), 0u);
    }
    for (uint32_t seq = kFirst; seq < kFirst + 2 * kGop; ++seq) want.push_back(seq);
    Process again(volume);
    ASSERT_TRUE(again.loaded);
    EXPECT_EQ(again.Play(0, true), want) << "forward after recording on";
    std::vector<uint32_t> back = again.Play(0, false);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want) << "backward after recording on: each record once, down to the first block";
}

TEST(PowerCutTest, BackwardPlaybackAfterACutInTheFirstBatchOfANewBlock) {
    for (const FirstBatchCut kind : {FirstBatchCut::kNotNamed, FirstBatchCut::kNoIndex}) {
        SCOPED_TRACE(kind == FirstBatchCut::kNotNamed ? "nothing named" : "no index entry");
        CheckFirstBatchCut(kind);
        if (::testing::Test::HasFailure()) return;
    }
}
