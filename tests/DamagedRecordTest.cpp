// Damage costs only what is damaged. A stream recorded by the writer over two blocks has its data
// file damaged in one place: bytes flipped in the header of a record that begins a batch, in the
// sections of a record, in the header of a record in the middle of a batch, or the last record
// torn by the end of the file. Playback, forward and backward, delivers exactly the intact records
// in order, and the client hears of the damage once, as a file error naming the data file. A
// repair keeps every intact record (the chain steps over the damaged one), and a second
// verification finds nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/ResultCodes.h"
#include "support/FileBytes.h"
#include "support/PlaybackFixture.h"
#include "support/RecoveryFixture.h"
#include "support/SchemaFixture.h"
#include "support/WriterFixture.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::BlockContent;
using CorvaneTest::Plan;
using CorvaneTest::PlaybackRig;

const StreamId kStream = CorvaneTest::TestStream(7);
constexpr uint32_t kBlocks = 8;

// XORs `count` bytes of the file from `offset`.
void Flip(const std::wstring& path, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes = CorvaneTest::ReadAll(path);
    ASSERT_GE(bytes.size(), offset + count);
    for (size_t i = 0; i < count; ++i) bytes[offset + i] ^= 0xA5;
    ASSERT_TRUE(CorvaneTest::WriteAll(path, bytes));
}

struct DamageKind {
    const char* name;
    bool lastBlock;  // the stream's last block, else its first
    // The records (indexes into the block's records) the damage costs.
    std::function<std::vector<size_t>(const BlockContent&)> pick;
    // Damages the record at `offset` of `size` bytes in the data file at `path`.
    std::function<void(const std::wstring& path, uint32_t offset, uint64_t size)> damage;
};

size_t SecondBatchStart(const BlockContent& b) {
    EXPECT_GE(b.entries.size(), 2u);
    for (size_t i = 0; i < b.records.size(); ++i)
        if (b.entries.size() >= 2 && b.records[i].offset == b.entries[1].firstRecord) return i;
    return b.records.size() / 2;
}

// A record inside the second batch, neither its first nor its last.
size_t MiddleOfABatch(const BlockContent& b) { return SecondBatchStart(b) + 3; }

std::vector<size_t> One(size_t i) { return {i}; }

const std::vector<DamageKind>& Kinds() {
    static const std::vector<DamageKind> kinds = {
        {"record header of a batch start", false, [](const BlockContent& b) { return One(SecondBatchStart(b)); },
         [](const std::wstring& p, uint32_t at, uint64_t) { Flip(p, at, 64); }},
        {"sections of a record", false, [](const BlockContent& b) { return One(MiddleOfABatch(b)); },
         [](const std::wstring& p, uint32_t at, uint64_t) { Flip(p, at + kRecordHeaderSize, 64); }},
        {"record header in the middle of a batch", false, [](const BlockContent& b) { return One(MiddleOfABatch(b)); },
         [](const std::wstring& p, uint32_t at, uint64_t) { Flip(p, at + 8, 64); }},
        // Two records of one batch with an intact one between them (no link names it any more),
        // and the first record of the block.
        {"three records of one block", true,
         [](const BlockContent& b) {
             return std::vector<size_t>{0, MiddleOfABatch(b), MiddleOfABatch(b) + 2};
         },
         [](const std::wstring& p, uint32_t at, uint64_t) { Flip(p, at + 8, 64); }},
        {"torn last record", true, [](const BlockContent& b) { return One(b.records.size() - 1); },
         [](const std::wstring& p, uint32_t at, uint64_t size) {
             ASSERT_TRUE(CorvaneTest::ShrinkTo(p, at + size / 2));
         }},
    };
    return kinds;
}

class DamagedRecordTest : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        volume_ = rig_.AddVolume(kBlocks);
        // 500 records of about 700 bytes, a key frame every 30: two blocks of 256 KiB.
        // Recorded in pieces of 60 (each beginning with a key frame), so that each block holds
        // several batches.
        plan_ = CorvaneTest::MakePlan(kStream, 1000000, 40, 480, 30);
        for (size_t i = 0; i < plan_.size(); i += 60) {
            const Plan piece(plan_.begin() + static_cast<std::ptrdiff_t>(i),
                             plan_.begin() + static_cast<std::ptrdiff_t>(std::min(i + 60, plan_.size())));
            int code = 0;
            ASSERT_TRUE(rig_.Record(std::vector<Plan>{piece}, true, &code)) << code;
        }
        blocks_ = Blocks();
        ASSERT_GE(blocks_.size(), 2u);
        for (const BlockContent& b : blocks_) ASSERT_TRUE(b.ok()) << b.error;
        ASSERT_GE(blocks_.front().entries.size(), 2u);
    }

    std::vector<BlockContent> Blocks() {
        return CorvaneTest::ReadStreamBlocks(rig_.DataFolder(volume_), kBlocks, kStream, CorvaneTest::kPlaybackBlockSize);
    }
    std::wstring DataPath(BlockId id) {
        std::wstring path;
        BuildBlobDataFilePath(rig_.DataFolder(volume_), id, path);
        return path;
    }
    CorvaneTest::Playback Play(bool forward) {
        const int64_t first = plan_.front().time, last = plan_.back().time;
        return rig_.Play(forward ? CorvaneTest::Condition({kStream}, first, last, true)
                                 : CorvaneTest::Condition({kStream}, last + 1, first, false));
    }
    // The file errors the client heard of since the last call.
    std::vector<CorvaneTest::ObservedEvent> FileErrors() {
        std::vector<CorvaneTest::ObservedEvent> out;
        for (const auto& e : rig_.observer().Events())
            if (e.name == "OnFileError") out.push_back(e);
        rig_.observer().Clear();
        return out;
    }

    PlaybackRig rig_;
    VolumeInfo volume_;
    Plan plan_;
    std::vector<BlockContent> blocks_;
};

TEST_P(DamagedRecordTest, CostsOnlyTheDamagedRecordInPlaybackAndRepair) {
    const DamageKind& kind = Kinds()[GetParam()];
    SCOPED_TRACE(kind.name);
    const BlockContent& block = kind.lastBlock ? blocks_.back() : blocks_.front();
    const std::wstring path = DataPath(block.id);
    std::vector<int64_t> lost;
    for (const size_t index : kind.pick(block)) {
        ASSERT_LT(index, block.records.size());
        const CorvaneTest::StoredRecord& r = block.records[index];
        kind.damage(path, r.offset, r.Size());
        if (HasFatalFailure()) return;
        lost.push_back(int64_t{r.header.time});
    }

    Plan intact;
    for (const auto& r : plan_)
        if (std::find(lost.begin(), lost.end(), r.time) == lost.end()) intact.push_back(r);
    ASSERT_EQ(intact.size(), plan_.size() - lost.size());
    rig_.observer().CapturePaths(true);
    rig_.observer().Clear();

    // Playback both ways: every intact record, in order, and one report of each damaged record.
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        const CorvaneTest::Playback p = Play(forward);
        Plan want = intact;
        if (!forward) std::reverse(want.begin(), want.end());
        EXPECT_TRUE(CorvaneTest::Delivered(p, want));
        EXPECT_EQ(p.endCode, kResultEndOfData);
        const auto errors = FileErrors();
        EXPECT_EQ(errors.size(), lost.size());
        for (const auto& e : errors) {
            EXPECT_EQ(e.path, path);
            EXPECT_TRUE(e.value == kResultBadHeader || e.value == kResultShortFile || e.value == kResultDataMismatch ||
                        e.value == kResultSeekFailed)
                << e.value;
        }
    }

    // The verification finds the damage; the repair keeps every intact record; then nothing is left.
    EXPECT_FALSE(CorvaneTest::Faults(CorvaneTest::VerifyVolumeFiles(volume_, true)).empty());
    const auto repair = CorvaneTest::VerifyVolumeFiles(volume_, false);
    EXPECT_EQ(CorvaneTest::CountEvent(repair, kEventBlockReset), 0u) << CorvaneTest::Describe(repair);
    const auto again = CorvaneTest::VerifyVolumeFiles(volume_, false);
    EXPECT_TRUE(CorvaneTest::Faults(again).empty()) << CorvaneTest::Describe(again);
    std::vector<int64_t> kept, want;
    for (const BlockContent& b : Blocks()) {
        EXPECT_TRUE(b.ok()) << b.error;
        for (const auto& r : b.records) kept.push_back(int64_t{r.header.time});
    }
    for (const auto& r : intact) want.push_back(r.time);
    EXPECT_EQ(kept, want);

    // And the repaired store plays back the same records, without a report.
    const CorvaneTest::Playback after = Play(true);
    EXPECT_TRUE(CorvaneTest::Delivered(after, intact));
    EXPECT_TRUE(FileErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedRecordTest, ::testing::Range<size_t>(0, Kinds().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string n = Kinds()[info.param].name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
}  // namespace Drovik::Corvane
