// Block table benchmark: Save, Load, NextAllocBlockId and FindBlockByTime for tables of 1,000,
// 8,000 and 32,000 entries (128 MiB blocks: a 128 GB, 1 TB and 4 TB volume), 64 streams spread
// over the blocks. Prints one table; times are medians (Save, Load) or means over many calls.
//
//   bench_schema [repetitions]
//
// The tables are written with the test fixture (no recording); block files exist with their
// 89-byte headers only, because assigning a block patches the chain links in them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Database/Impl/CvnSchema.h"
#include "Platform/Database/Impl/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

// The fixture is test support, not part of the library: compiled into this program directly.
#include "support/SchemaFixture.cpp"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStreams = 64;
constexpr int64_t kBlockSpanMs = 600000;  // ten minutes per block
constexpr int64_t kBaseTime = 1700000000000;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Entry i belongs to stream i % 64 (order i / 64 + 1) when i < owned; the rest are free. Every
// stream's last-block record names its newest block. Block files are made only for the blocks the
// measured calls link: the first 512 and last 64 owned blocks and the 256 free ones with the lowest
// ids (BlockId order puts file 0 of every folder first).
bool WriteTable(CorvaneTest::VolumeSpec& spec, uint32_t entries, uint32_t owned) {
    spec.blockCount = entries;
    spec.blockSize = kBlockSize128MiB;
    spec.blockFiles = false;
    CorvaneTest::VolumeImage image = CorvaneTest::MakeFreeImage(spec);
    std::vector<BlockId> newest(kStreams, kNoBlock);
    for (uint32_t i = 0; i < owned; ++i) {
        const StreamId stream = CorvaneTest::TestStream(i % kStreams);
        const int64_t begin = kBaseTime + int64_t{i} * (kBlockSpanMs / kStreams);
        CorvaneTest::OwnEntry(image.entries[i], stream, i / kStreams + 1, begin, begin + kBlockSpanMs - 1);
        newest[i % kStreams] = image.entries[i].blockId;
    }
    for (uint32_t s = 0; s < kStreams; ++s)
        if (newest[s] != kNoBlock) image.lastBlocks.push_back(CorvaneTest::MakeLastBlock(CorvaneTest::TestStream(s), newest[s]));
    if (!CorvaneTest::WriteVolume(spec, image)) return false;
    const std::wstring data = CorvaneTest::DataFolderOf(spec);
    std::vector<BlockId> linked;
    for (uint32_t i = 0; i < owned; ++i)
        if (i < 512 || i + kStreams >= owned) linked.push_back(image.entries[i].blockId);
    std::vector<BlockId> free;
    for (uint32_t i = owned; i < entries; ++i) free.push_back(image.entries[i].blockId);
    std::sort(free.begin(), free.end());
    if (free.size() > 256) free.resize(256);
    linked.insert(linked.end(), free.begin(), free.end());
    for (BlockId id : linked)
        if (!CorvaneTest::MakeBlockFiles(data, id, spec.databaseNumber)) return false;
    return true;
}

// The floor of a save: the same bytes written with one write into an open file and their CRC-32
// taken in memory.
double RawSaveFloor(const std::wstring& path, uint32_t entries, int repetitions) {
    std::vector<uint8_t> bytes(65 + size_t{101} * entries, 0x5A);
    {
        FileIo file;
        if (!file.Open(path, kAccessReadWrite, kShareReadWrite, kCreateAlways)) return 0;
    }
    std::vector<double> times;
    for (int r = 0; r < repetitions; ++r) {
        auto t0 = Clock::now();
        FileIo file;
        if (!file.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting)) return 0;
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        Crypto* crc = CreateCrypto(kCryptoDigest);
        const uint8_t* digest = nullptr;
        uint32_t len = 0;
        crc->Update(bytes.data(), static_cast<uint32_t>(bytes.size()), digest, len);
        file.Write(digest, len);
        DestroyCrypto(crc);
        file.Close();
        times.push_back(Micros(Clock::now() - t0));
    }
    return Median(times);
}

struct Row {
    uint32_t entries = 0;
    double tableKiB = 0;
    double save = 0, saveFlush = 0, load = 0, rawFloor = 0;
    double allocFree = 0, allocOverwrite = 0;
    double findForward = 0, findBackward = 0;
};

bool Measure(uint32_t entries, int repetitions, Row& row) {
    CorvaneTest::TempDir dir;
    row.entries = entries;
    row.tableKiB = (65.0 + 101.0 * entries) / 1024.0;

    // Save and Load: a table half owned, half free.
    CorvaneTest::VolumeSpec spec;
    spec.path = dir.Sub(L"half");
    if (!WriteTable(spec, entries, entries / 2)) return false;
    const VolumeInfo half = CorvaneTest::VolumeInfoOf(spec);
    {
        Schema schema;
        if (schema.Load(1, half) != kResultOk) return false;
        std::vector<double> save, saveFlush, load;
        for (int r = 0; r < repetitions; ++r) {
            schema.MarkModified();
            auto t0 = Clock::now();
            if (schema.Save(0, 0) != kResultOk) return false;
            save.push_back(Micros(Clock::now() - t0));
            t0 = Clock::now();
            if (schema.Save(0, 1) != kResultOk) return false;
            saveFlush.push_back(Micros(Clock::now() - t0));
            Schema other;
            t0 = Clock::now();
            if (other.Load(1, half) != kResultOk) return false;
            load.push_back(Micros(Clock::now() - t0));
        }
        row.save = Median(save);
        row.saveFlush = Median(saveFlush);
        row.load = Median(load);
    }
    row.rawFloor = RawSaveFloor(dir.Sub(L"raw.bin"), entries, repetitions);

    // NextAllocBlockId with free blocks on the stream's volume: the lowest free block, its links.
    {
        SchemaManager manager(1);
        if (manager.LoadSchema(half) != kResultOk) return false;
        const int calls = std::min<int>(200, static_cast<int>(entries / 2));
        auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) {
            Guid volume;
            uint32_t size = 0;
            BlockId block = kNoBlock;
            int overwritten = 0;
            if (!manager.NextAllocBlockId(CorvaneTest::TestStream(i % kStreams), volume, size, block, 2, overwritten))
                return false;
        }
        row.allocFree = Micros(Clock::now() - t0) / calls;
    }

    // NextAllocBlockId on a full volume in overwrite mode 1: the oldest first block of all chains.
    {
        CorvaneTest::VolumeSpec full;
        full.path = dir.Sub(L"full");
        if (!WriteTable(full, entries, entries)) return false;
        SchemaManager manager(1);
        if (manager.LoadSchema(CorvaneTest::VolumeInfoOf(full)) != kResultOk) return false;
        const int calls = 200;
        auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) {
            Guid volume;
            uint32_t size = 0;
            BlockId block = kNoBlock;
            int overwritten = 0;
            if (!manager.NextAllocBlockId(CorvaneTest::TestStream(i % kStreams), volume, size, block, 1, overwritten) ||
                !overwritten)
                return false;
        }
        row.allocOverwrite = Micros(Clock::now() - t0) / calls;
    }

    // FindBlockByTime: random stream and time, one-hour window, forward and backward.
    {
        SchemaManager manager(1);
        if (manager.LoadSchema(half) != kResultOk) return false;
        std::mt19937_64 rng(12345);
        const int64_t span = int64_t{entries / 2} * (kBlockSpanMs / kStreams) + kBlockSpanMs;
        const int queries = 20000;
        for (int direction = 1; direction >= 0; --direction) {
            int found = 0;
            auto t0 = Clock::now();
            for (int q = 0; q < queries; ++q) {
                const StreamId stream = CorvaneTest::TestStream(static_cast<uint32_t>(rng() % kStreams));
                const int64_t t = kBaseTime + static_cast<int64_t>(rng() % static_cast<uint64_t>(span));
                VolumeInfo volume;
                BlockId block = kNoBlock;
                found += direction ? manager.FindBlockByTime(stream, t, t + 3600000, 1, volume, block)
                                   : manager.FindBlockByTime(stream, t, t - 3600000, 0, volume, block);
            }
            const double us = Micros(Clock::now() - t0) / queries;
            if (found == 0) return false;
            (direction ? row.findForward : row.findBackward) = us;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::printf("Block table benchmark: %u streams, 128 MiB blocks, half of each table owned for Save/Load/\n"
                "NextAlloc(free) and FindBlockByTime, a full table for NextAlloc(overwrite). Medians of %d runs\n"
                "for Save and Load, means of 200 calls (NextAlloc) and 20000 queries (FindBlockByTime).\n"
                "Save/floor: Save (no flush) over one write of the same bytes plus their CRC-32 in memory.\n\n",
                kStreams, repetitions);
    std::printf("%8s %9s %9s %10s %14s %9s %13s %18s %11s %11s\n", "entries", "table KiB", "Save us",
                "Save/floor", "Save+flush us", "Load us", "NextAlloc us", "NextAlloc ovwr us", "FindFwd us",
                "FindBwd us");
    for (uint32_t entries : {1000u, 8000u, 32000u}) {
        Row row;
        if (!Measure(entries, repetitions, row)) {
            std::printf("%8u  failed\n", entries);
            return 1;
        }
        std::printf("%8u %9.1f %9.1f %10.2f %14.1f %9.1f %13.1f %18.1f %11.2f %11.2f\n", row.entries, row.tableKiB,
                    row.save, row.rawFloor > 0 ? row.save / row.rawFloor : 0.0, row.saveFlush, row.load, row.allocFree,
                    row.allocOverwrite, row.findForward, row.findBackward);
        std::fflush(stdout);
    }
    return 0;
}
