// Volume verification over volumes damaged at random: a seeded corrupter flips bytes, writes edge
// values into the fields of the block table, the last-block file, block headers, record headers,
// index entries and timeline ranges, cuts files short and deletes them, in a volume the writer
// recorded. Nothing may crash (the suite runs under the sanitizers) or hang; check-only must find
// the same on every run and change no byte; a repair must leave a volume that a second repair
// finds nothing to mend in, whose block table loads and whose streams read back consistently.
//
// The seed is printed; CORVANE_FUZZ_SEED=<seed> reruns the same cases (a case's
// own seed with CORVANE_FUZZ_CASES=1), CORVANE_FUZZ_CASES=<n>
// changes their number.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/ResultCodes.h"
#include "support/RecoveryFixture.h"
#include "support/SchemaFixture.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : fallback;
}

enum class FileRole { kTable, kLastBlock, kData, kIndex, kTimeline };

struct VolumeFile {
    std::wstring path;
    FileRole role;
    std::vector<uint8_t> pristine;
    std::vector<uint32_t> records;  // record offsets (data files)
    bool dirty = false;
};

// Byte surgery on the files of one volume, seeded.
class VolumeCorrupter {
public:
    VolumeCorrupter(uint64_t seed, std::vector<VolumeFile>& files) : rng_(seed), files_(files) {}

    // Restores every file changed before, applies 1 to 4 damages, writes what changed.
    std::string Damage() {
        std::vector<std::vector<uint8_t>> bytes;
        for (const VolumeFile& f : files_) bytes.push_back(f.pristine);
        std::vector<bool> deleted(files_.size(), false);
        std::string what;
        const int count = 1 + static_cast<int>(Next(4));
        for (int i = 0; i < count; ++i) {
            const size_t k = Next(files_.size());
            std::vector<uint8_t>& b = bytes[k];
            switch (Next(7)) {
                case 0: what += Flip(b); break;
                case 1:
                case 2: what += Field(b, files_[k]); break;
                case 3: what += Field(b, files_[k]); what += Field(b, files_[k]); break;
                case 4:
                    b.resize(Next(b.size() + 1));
                    what += "cut ";
                    break;
                case 5:
                    if (Next(4) == 0) {
                        deleted[k] = true;
                        what += "delete ";
                    } else {
                        what += Flip(b);
                    }
                    break;
                default: what += Field(b, files_[k]); break;
            }
        }
        for (size_t k = 0; k < files_.size(); ++k) {
            const bool changed = deleted[k] || bytes[k] != files_[k].pristine;
            if (deleted[k]) {
                Drovik::FileSys::DeleteFile(files_[k].path);
            } else if (changed || files_[k].dirty) {
                WriteAll(files_[k].path, bytes[k]);
            }
            files_[k].dirty = changed;
        }
        return what;
    }

    // Puts every file back as it was.
    void Restore() {
        for (VolumeFile& f : files_) {
            WriteAll(f.path, f.pristine);
            f.dirty = false;
        }
    }

private:
    uint64_t Next(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

    uint64_t Interesting() {
        switch (Next(12)) {
            case 0: return 0;
            case 1: return 1;
            case 2: return 0xFFFFFFFFu;
            case 3: return 0x7FFFFFFFu;
            case 4: return 0x80000000u;
            case 5: return 89;
            case 6: return 77;
            case 7: return 40;
            case 8: return RecordedVolume::kBlock;
            case 9: return ~uint64_t{0};
            case 10: return Next(RecordedVolume::kBlock);
            default: return rng_();
        }
    }

    template <typename T>
    void Put(std::vector<uint8_t>& b, size_t at, T value) {
        if (at + sizeof value <= b.size()) std::memcpy(b.data() + at, &value, sizeof value);
    }

    void PutValue(std::vector<uint8_t>& b, size_t at, size_t width) {
        const uint64_t v = Interesting();
        if (width == 8)
            Put<uint64_t>(b, at, v);
        else if (width == 1)
            Put<uint8_t>(b, at, static_cast<uint8_t>(v));
        else
            Put<uint32_t>(b, at, static_cast<uint32_t>(v));
    }

    std::string Flip(std::vector<uint8_t>& b) {
        if (b.empty()) return "";
        const int n = 1 + static_cast<int>(Next(6));
        for (int i = 0; i < n; ++i) {
            // Half of the flips go into the first 4 KiB, where the headers and entries lie.
            const size_t at = Next(2) ? Next(std::min<size_t>(b.size(), 4096)) : Next(b.size());
            b[at] ^= static_cast<uint8_t>(1 + Next(255));
        }
        return "flip ";
    }

    std::string Field(std::vector<uint8_t>& b, const VolumeFile& f) {
        struct F {
            size_t offset, width;
        };
        static const F kTableHeader[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {32, 4}, {36, 1}, {37, 8},
                                         {45, 4}, {49, 4}, {53, 4}, {57, 4}, {61, 1}};
        static const F kTableEntry[] = {{0, 4}, {4, 4}, {8, 4}, {24, 1}, {29, 4}, {33, 8}, {41, 8}, {61, 4}, {69, 4}, {93, 4}};
        static const F kBlockHeader[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {28, 1}, {29, 4}, {33, 4},
                                         {37, 4}, {41, 4}, {45, 4}, {49, 4}, {53, 8}, {61, 8}, {81, 4}};
        static const F kRecord[] = {{0, 4}, {4, 4}, {21, 8}, {33, 4}, {37, 4}, {41, 4}, {45, 4}, {49, 4},
                                    {53, 4}, {57, 4}, {61, 4}, {65, 4}, {77, 4}, {77 + 53, 2}};
        static const F kEntry[] = {{0, 4}, {4, 8}, {12, 8}, {24, 4}, {28, 4}};
        static const F kLastHeader[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}};
        static const F kLastRecord[] = {{0, 4}, {4, 4}, {20, 1}, {21, 4}, {25, 4}, {29, 4}, {33, 4}, {37, 4}};
        auto pick = [&](const F* table, size_t n, size_t base) {
            const F& x = table[Next(n)];
            PutValue(b, base + x.offset, x.width);
        };
        switch (f.role) {
            case FileRole::kTable:
                if (Next(3) == 0) pick(kTableHeader, std::size(kTableHeader), 0);
                else pick(kTableEntry, std::size(kTableEntry), 65 + 101 * Next(RecordedVolume::kBlocks));
                return "table ";
            case FileRole::kLastBlock:
                if (Next(3) == 0) pick(kLastHeader, std::size(kLastHeader), 0);
                else pick(kLastRecord, std::size(kLastRecord), 24 + 45 * Next(2));
                return "last-block ";
            case FileRole::kData:
                if (Next(3) == 0 || f.records.empty()) pick(kBlockHeader, std::size(kBlockHeader), 0);
                else pick(kRecord, std::size(kRecord), f.records[Next(f.records.size())]);
                return "data ";
            default:
                if (Next(3) == 0) pick(kBlockHeader, std::size(kBlockHeader), 0);
                else pick(kEntry, std::size(kEntry), 89 + 40 * Next(4));
                return "entries ";
        }
    }

    std::mt19937_64 rng_;
    std::vector<VolumeFile>& files_;
};

TEST(RecoveryFuzzTest, DamagedVolumesAreReportedAndRepairedWithoutCrashing) {
    const uint64_t seed = EnvNumber("CORVANE_FUZZ_SEED", std::random_device{}());
    const uint64_t cases = EnvNumber("CORVANE_FUZZ_CASES", 40);
    std::cout << "[ fuzz ] CORVANE_FUZZ_SEED=" << seed << " cases " << cases << std::endl;
    RecordProperty("fuzz_seed", std::to_string(seed));

    RecordedVolume v;
    std::vector<VolumeFile> files;
    files.push_back({v.SchemaPath(), FileRole::kTable, ReadAll(v.SchemaPath()), {}});
    files.push_back({v.LastBlockPath(), FileRole::kLastBlock, ReadAll(v.LastBlockPath()), {}});
    std::vector<BlockContent> owned = v.Blocks(RecordedVolume::StreamA());
    for (const BlockContent& b : v.Blocks(RecordedVolume::StreamB())) owned.push_back(b);
    for (const BlockContent& b : owned) {
        VolumeFile data{v.Path(b.id, L".bdt"), FileRole::kData, {}, {}};
        std::vector<uint8_t> bytes = ReadAll(data.path);
        // Only the written part: the rest of the pre-sized file is zeros and stays so.
        uint32_t end = 89;
        for (const StoredRecord& r : b.records) {
            data.records.push_back(r.offset);
            end = r.offset + static_cast<uint32_t>(r.Size());
        }
        bytes.resize(std::max<size_t>(end, 89));
        data.pristine = bytes;
        files.push_back(data);
        files.push_back({v.Path(b.id, L".bdx"), FileRole::kIndex, ReadAll(v.Path(b.id, L".bdx")), {}});
        files.push_back({v.Path(b.id, L".btl"), FileRole::kTimeline, ReadAll(v.Path(b.id, L".btl")), {}});
    }
    // The data files as the corrupter restores them (cut to their written part).
    for (VolumeFile& f : files) WriteAll(f.path, f.pristine);
    ASSERT_TRUE(Faults(VerifyVolumeFiles(v.volume, true)).empty());

    // Cases that once failed come first: a timeline range of another size; index and timeline
    // headers of another file type; a record whose next link skipped records; a data file cut
    // short in the middle of a record.
    std::vector<uint64_t> caseSeeds = {2045590369, 1070313932, 3824541174, 1176326207, 72238202};
    for (uint64_t i = 0; i < cases; ++i) caseSeeds.push_back(seed + i);
    VolumeCorrupter corrupter(seed, files);
    for (const uint64_t caseSeed : caseSeeds) {
        VolumeCorrupter damage(caseSeed, files);
        const std::string what = damage.Damage();
        SCOPED_TRACE("case seed " + std::to_string(caseSeed) + " (" + what + ")");

        const auto before = ChecksumTree(v.volume.Path);
        const auto check1 = VerifyVolumeFiles(v.volume, true);
        const auto check2 = VerifyVolumeFiles(v.volume, true);
        EXPECT_EQ(ChecksumTree(v.volume.Path), before) << "check-only changed a file";
        EXPECT_EQ(Describe(check1), Describe(check2));

        const auto repair = VerifyVolumeFiles(v.volume, false);
        const auto again = VerifyVolumeFiles(v.volume, false);
        EXPECT_TRUE(Faults(again).empty()) << "first repair: " << Describe(repair) << "\nsecond: " << Describe(again);

        Schema schema;
        EXPECT_EQ(schema.Load(1, v.volume), kResultOk);
        for (const StreamId& s : {RecordedVolume::StreamA(), RecordedVolume::StreamB()})
            for (const BlockContent& b : v.Blocks(s)) EXPECT_TRUE(b.ok()) << b.error << "; repair: " << Describe(repair);
        if (::testing::Test::HasFailure()) {
            break;
        }
        // Repairs recreate files the corrupter knows nothing of (reset blocks keep their size):
        // start the next case from the pristine volume.
        corrupter.Restore();
    }
}

}  // namespace
