// Damaged block files against the block reader: a seeded random corrupter flips bytes, rewrites
// sizes, counts, links and offsets, and cuts files short in block files the writer made for two
// streams; then the reader steps forward and backward, searches, steps by key frames, and a read
// query plays the stream. Nothing may crash (the suite runs under AddressSanitizer), hang (every
// loop is bounded and must end by itself), answer a code outside the documented ones, or hand
// back a record of another stream or one whose pointers leave the buffer.
//
// The seed is printed; CORVANE_FUZZ_SEED=<seed> reruns the same cases, CORVANE_FUZZ_CASES=<n>
// changes their number.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Read/CvnReadAccess.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::MakePlan;
using CorvaneTest::Plan;
using CorvaneTest::PlaybackRig;
using CorvaneTest::TestStream;

constexpr uint32_t kBlockSize = 0x10000;  // 64 KiB: a few dozen records per block
const StreamId kS = TestStream(41);
const StreamId kT = TestStream(42);

const std::set<int> kReaderCodes = {kResultOk,        kResultFailed,      kResultNoMemory,    kResultNotSupported,
                                    kResultOpenFailed, kResultShortFile,  kResultSeekFailed,  kResultBadHeader,
                                    kResultNoPrevBlock, kResultNoNextBlock, kResultOverwritten, kResultDataMismatch};
const std::set<int> kNextCodes = {kResultOk, kResultEndOfData, kResultOverwritten};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : fallback;
}

struct BlockFiles {
    BlockId id;
    StreamId owner;
    std::wstring bdt, bdx;
    std::vector<uint8_t> data, index;  // pristine bytes
    std::vector<uint32_t> records;     // record offsets along the links
    bool dataDirty = false;            // the file on disk differs from the pristine bytes
    bool indexDirty = false;
};

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t at, T value) {
    if (at + sizeof value <= bytes.size()) std::memcpy(bytes.data() + at, &value, sizeof value);
}

class Corrupter {
public:
    Corrupter(uint64_t seed, std::vector<BlockFiles>& blocks) : rng_(seed), blocks_(blocks) {}

    // Restores the pristine files, applies 1 to 4 damages, writes the files.
    std::string Damage() {
        std::vector<std::vector<uint8_t>> data, index;
        for (auto& b : blocks_) {
            data.push_back(b.data);
            index.push_back(b.index);
        }
        std::string what;
        const int count = 1 + static_cast<int>(Next(4));
        for (int i = 0; i < count; ++i) {
            const size_t k = Next(blocks_.size());
            switch (Next(8)) {
                case 0: what += FlipBytes(data[k]); break;
                case 1: what += FlipBytes(index[k]); break;
                case 2: what += RecordField(data[k], blocks_[k]); break;
                case 3: what += DescriptorField(data[k], blocks_[k]); break;
                case 4: what += BlockHeaderField(Next(2) ? data[k] : index[k]); break;
                case 5: what += IndexField(index[k]); break;
                case 6: what += Truncate(Next(2) ? data[k] : index[k]); break;
                default: what += RecordField(data[k], blocks_[k]); break;
            }
        }
        // Only the files damaged now or in the case before are written.
        for (size_t k = 0; k < blocks_.size(); ++k) {
            const bool dataChanged = data[k] != blocks_[k].data;
            const bool indexChanged = index[k] != blocks_[k].index;
            if (dataChanged || blocks_[k].dataDirty) CorvaneTest::WriteAll(blocks_[k].bdt, data[k]);
            if (indexChanged || blocks_[k].indexDirty) CorvaneTest::WriteAll(blocks_[k].bdx, index[k]);
            blocks_[k].dataDirty = dataChanged;
            blocks_[k].indexDirty = indexChanged;
        }
        return what;
    }

    uint64_t Next(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

    // A value that tends to hit the edges of the checks.
    uint32_t Interesting(const BlockFiles& b) {
        switch (Next(12)) {
            case 0: return 0;
            case 1: return 1;
            case 2: return 0xFFFFFFFFu;
            case 3: return 0x7FFFFFFFu;
            case 4: return 0x80000000u;
            case 5: return kBlockSize;
            case 6: return kBlockSize - 1;
            case 7: return kBlockSize / 3;
            case 8: return 89;
            case 9: return b.records.empty() ? 77u : b.records[Next(b.records.size())];
            case 10: return static_cast<uint32_t>(Next(kBlockSize));
            default: return static_cast<uint32_t>(rng_());
        }
    }

private:
    std::string FlipBytes(std::vector<uint8_t>& bytes) {
        if (bytes.size() <= kBlockFileHeaderSize) return "";
        const int n = 1 + static_cast<int>(Next(6));
        for (int i = 0; i < n; ++i) {
            size_t at = Next(bytes.size());
            // The block links stay valid block ids (a missing block costs three timed open
            // attempts; links are damaged on purpose below, among the blocks that exist).
            if (at >= 37 && at < 45) at += 8;
            if (at < bytes.size()) bytes[at] ^= static_cast<uint8_t>(1 + Next(255));
        }
        return "flip ";
    }

    std::string RecordField(std::vector<uint8_t>& bytes, const BlockFiles& b) {
        if (b.records.empty()) return "";
        const size_t at = b.records[Next(b.records.size())];
        static const size_t fields[] = {0, 37, 41, 45, 49, 53, 57, 61, 65, 69};
        const size_t field = fields[Next(sizeof fields / sizeof fields[0])];
        if (Next(6) == 0) {
            Put<int64_t>(bytes, at + 21, static_cast<int64_t>(rng_()));  // the time
            return "time ";
        }
        if (Next(8) == 0) {
            bytes[std::min(bytes.size() - 1, at + 4 + Next(17))] ^= 0x5A;  // the stream
            return "stream ";
        }
        Put<uint32_t>(bytes, at + field, Interesting(b));
        return "record." + std::to_string(field) + " ";
    }

    std::string DescriptorField(std::vector<uint8_t>& bytes, const BlockFiles& b) {
        if (b.records.empty()) return "";
        const size_t at = b.records[Next(b.records.size())] + kRecordHeaderSize;
        // Section1's size and payload length, or the same of a descriptor further on.
        const size_t offsets[] = {0, 57, 61, 61 + 25, 61 + 29, 61 + 29 + 9};
        Put<uint32_t>(bytes, at + offsets[Next(6)], Interesting(b));
        return "descriptor ";
    }

    std::string BlockHeaderField(std::vector<uint8_t>& bytes) {
        const size_t which = Next(7);
        switch (which) {
            case 0: Put<uint32_t>(bytes, 0, static_cast<uint32_t>(Next(100))); break;
            case 1: Put<int32_t>(bytes, 45, static_cast<int32_t>(Interesting(blocks_[0]))); break;
            case 2: Put<int32_t>(bytes, 49, static_cast<int32_t>(Interesting(blocks_[0]))); break;
            case 3: Put<int64_t>(bytes, 53 + 8 * Next(2), static_cast<int64_t>(rng_() % 1000000)); break;
            case 4:
            case 5: {
                // A link to any block that exists, to itself or to none.
                const uint32_t choice = static_cast<uint32_t>(Next(blocks_.size() + 1));
                const BlockId link = choice == blocks_.size() ? kNoBlock : blocks_[choice].id;
                Put<uint32_t>(bytes, which == 4 ? 37 : 41, link);
                break;
            }
            default: std::memset(bytes.data() + 12, Next(2) ? 0 : 0x33, 17); break;  // the stream
        }
        return "header." + std::to_string(which) + " ";
    }

    std::string IndexField(std::vector<uint8_t>& bytes) {
        if (bytes.size() < kBlockFileHeaderSize + kIndexEntrySize) return "";
        const size_t entries = (bytes.size() - kBlockFileHeaderSize) / kIndexEntrySize;
        const size_t at = kBlockFileHeaderSize + Next(entries) * kIndexEntrySize;
        switch (Next(4)) {
            case 0: Put<uint32_t>(bytes, at, static_cast<uint32_t>(Next(80))); break;
            case 1: Put<int64_t>(bytes, at + 4 + 8 * Next(2), static_cast<int64_t>(rng_() % 1000000)); break;
            case 2: Put<uint32_t>(bytes, at + 24, Interesting(blocks_[Next(blocks_.size())])); break;
            default: Put<uint32_t>(bytes, at + 28, static_cast<uint32_t>(rng_())); break;
        }
        return "index ";
    }

    std::string Truncate(std::vector<uint8_t>& bytes) {
        bytes.resize(Next(bytes.size() + 1));
        return "truncate ";
    }

    std::mt19937_64 rng_;
    std::vector<BlockFiles>& blocks_;
};

class ReadAccessFuzzTest : public ::testing::Test {
protected:
    void SetUp() override {
        volume_ = rig_.AddVolume(6, kBlockSize);
        // Two streams of two blocks each, with all three sections in some records.
        plans_ = {MakePlan(kS, 500000, 40, 110, 7, 900, true, true), MakePlan(kT, 500010, 40, 110, 5, 900)};
        ASSERT_TRUE(rig_.Record(plans_));
        folder_ = rig_.DataFolder(volume_);
        for (const StreamId& s : {kS, kT}) {
            Schema* schema = rig_.schemas().FindSchema(volume_.VolumeId);
            CsLocker hold(rig_.schemas().GetLock());
            BlockId id = kNoBlock;
            ASSERT_TRUE(schema->GetFirstBlockId(s, id));
            for (;;) {
                BlockFiles b;
                b.id = id;
                b.owner = s;
                BuildBlobDataFilePath(folder_, id, b.bdt);
                BuildBlobIndexFilePath(folder_, id, b.bdx);
                b.data = CorvaneTest::ReadAll(b.bdt);
                b.index = CorvaneTest::ReadAll(b.bdx);
                BlockFileHeader h;
                std::memcpy(&h, b.data.data(), sizeof h);
                for (int64_t at = h.firstEntry; at >= 89 && at + 77 <= static_cast<int64_t>(b.data.size());) {
                    b.records.push_back(static_cast<uint32_t>(at));
                    RecordHeader r;
                    std::memcpy(&r, b.data.data() + at, sizeof r);
                    at = r.nextRecord;
                }
                blocks_.push_back(std::move(b));
                BlockId next = kNoBlock;
                if (!schema->GetNextBlockId(s, id, next)) break;
                id = next;
            }
        }
        ASSERT_EQ(blocks_.size(), 4u) << "two blocks per stream";
    }

    std::unique_ptr<ReadAccess> Reader(const BlockFiles& b, CorvaneTest::CapturingErrorHandler& errors) {
        auto r = std::make_unique<ReadAccess>(&rig_.root(), &errors, kS, &rig_.schemas());
        r->SetLocation(volume_, folder_, b.id);
        r->SetChoices(1, 1, 0);
        return r;
    }

    PlaybackRig rig_;
    VolumeInfo volume_;
    std::wstring folder_;
    std::vector<Plan> plans_;
    std::vector<BlockFiles> blocks_;
};

// Steps a reader until it fails (or `cap` steps, which must not be reached when `mustEnd`),
// reading every blob; the checks are made on the way.
void StepAndRead(ReadAccess& r, bool forward, size_t cap, const std::string& where, bool mustEnd = true) {
    SerialBuffer buffer;
    size_t steps = 0;
    for (; steps < cap; ++steps) {
        const int rc = forward ? r.MoveNext() : r.MovePrev();
        ASSERT_TRUE(kReaderCodes.count(rc)) << where << " move: " << rc;
        if (rc != kResultOk) break;
        const int got = r.ReadBlob(buffer);
        ASSERT_TRUE(kReaderCodes.count(got)) << where << " read: " << got;
        if (got == kResultOk) {
            const CorvaneTest::PlayedRecord rec = CorvaneTest::CopyRecord(buffer);
            ASSERT_TRUE(rec.error.empty()) << where << ": " << rec.error;
            ASSERT_EQ(rec.stream, kS) << where << ": a record of another stream";
        }
    }
    if (mustEnd) {
        ASSERT_LT(steps, cap) << where << ": the reader did not come to an end";
    }
}

TEST_F(ReadAccessFuzzTest, DamagedBlocksNeverCrashHangOrAnswerUndocumentedCodes) {
    const uint64_t seed = EnvNumber("CORVANE_FUZZ_SEED", std::random_device{}());
    // Every file access costs far more under a Windows emulator: fewer cases there by default.
    const uint64_t cases = EnvNumber("CORVANE_FUZZ_CASES", Drovik::kPathSeparator == L'\\' ? 600 : 2000);
    std::cout << "[ fuzz ] CORVANE_FUZZ_SEED=" << seed << " cases " << cases << std::endl;
    RecordProperty("fuzz_seed", std::to_string(seed));

    // The first block of S and its last; there is one more of S and two of T among them.
    const BlockFiles* first = nullptr;
    const BlockFiles* last = nullptr;
    for (const auto& b : blocks_)
        if (b.owner == kS) (first == nullptr ? first : last) = &b;
    ASSERT_NE(last, nullptr);
    const size_t cap = 4 * kBlockSize / (kRecordHeaderSize + 1);

    for (uint64_t i = 0; i < cases; ++i) {
        const uint64_t caseSeed = seed + i;
        Corrupter corrupter(caseSeed, blocks_);
        const std::string what = corrupter.Damage();
        const std::string where = "case seed " + std::to_string(caseSeed) + " (" + what + ")";
        CorvaneTest::CapturingErrorHandler errors;

        auto forward = Reader(*first, errors);
        StepAndRead(*forward, true, cap, where + " forward");
        auto backward = Reader(*last, errors);
        StepAndRead(*backward, false, cap, where + " backward");
        if (HasFatalFailure()) return;

        // The searches, from anywhere.
        for (const BlockFiles* b : {first, last}) {
            auto r = Reader(*b, errors);
            uint32_t offset = 0;
            const int64_t t = 500000 + static_cast<int64_t>(corrupter.Next(6000));
            const uint32_t from = corrupter.Interesting(*b);
            ASSERT_TRUE(kReaderCodes.count(r->FindIndexOffset(static_cast<uint32_t>(corrupter.Next(2)), t, offset))) << where;
            ASSERT_TRUE(kReaderCodes.count(r->FindBlobOffset(from, static_cast<uint32_t>(corrupter.Next(2)), t, offset))) << where;
            ASSERT_TRUE(kReaderCodes.count(r->FindPrevKeyBlob(corrupter.Next(3) ? from : kNoPosition))) << where;
            ASSERT_TRUE(kReaderCodes.count(r->FindNextKeyBlob(corrupter.Next(3) ? from : kNoPosition))) << where;
            StepAndRead(*r, corrupter.Next(2) != 0, 8, where + " after a search", false);
        }

        // Key-frame stepping, now and then.
        if (i % 4 == 0) {
            auto r = Reader(*first, errors);
            r->SetKeyFrameStepping(1, 500000, 1 + corrupter.Next(3000));
            StepAndRead(*r, true, cap, where + " key frames forward");
            auto b = Reader(*last, errors);
            b->SetKeyFrameStepping(1, 505000, corrupter.Next(3000));
            StepAndRead(*b, false, cap, where + " key frames backward");
        }

        // A read query over both streams, now and then.
        if (i % 16 == 0) {
            for (bool fwd : {true, false}) {
                ReadCondition c = CorvaneTest::Condition({kS, kT}, fwd ? 500000 : 505000, fwd ? 505000 : 500000, fwd);
                c.WithSection3 = 1;
                const CorvaneTest::Playback p = rig_.Play(c, 5000);
                ASSERT_TRUE(p.delivered) << where;
                ASSERT_LT(p.records.size(), 5000u) << where << ": the query did not come to an end";
                ASSERT_TRUE(kNextCodes.count(p.endCode)) << where << " next: " << p.endCode;
                for (int code : p.getCodes) ASSERT_TRUE(kReaderCodes.count(code)) << where << " get: " << code;
                for (const auto& rec : p.records) {
                    ASSERT_TRUE(rec.error.empty()) << where << ": " << rec.error;
                    ASSERT_TRUE(rec.stream == kS || rec.stream == kT) << where;
                }
            }
        }
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace Drovik::Corvane
