// Playback from the archive tier against a gateway (scripts/objectstore.sh, a one-node Ceph
// cluster with its RADOS Gateway on the loopback). A recorder writes one stream into 128 MiB
// blocks (100 KB records, a key frame every 25), its blocks are put into a bucket with their
// catalogue, and a second root with no block of the stream on its volumes reads them back:
//   seek, cold cache   time from Execute to the first record of a read query that begins at a
//                      random time inside an archived block, the cache emptied before each
//                      (median, 90th percentile, slowest)
//   playback, cold     MB/s of record payload played forward over every archived block, the cache
//                      empty at the start
//   playback, cached   the same again with every object piece in the cache
//
//   scripts/objectstore.sh start /tmp/gw
//   bench_archive_read /tmp/gw [seeks]      default 40 seeks
//   scripts/objectstore.sh stop /tmp/gw
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Archive/CvnArchiveCatalogue.h"
#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"
#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"
#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "support/ArchiveByHand.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"

using namespace Drovik::Corvane;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool ReadTarget(const std::string& dir, ArchiveTarget* target) {
    std::ifstream endpoint(dir + "/endpoint");
    std::ifstream keys(dir + "/keys");
    if (!std::getline(endpoint, target->endpoint) || !std::getline(keys, target->accessKey) ||
        !std::getline(keys, target->secretKey))
        return false;
    target->region = "us-east-1";
    target->bucket = "cvn-bench-read-" + std::to_string(std::random_device{}() % 1000000);
    return true;
}

// Plays `condition` on a new query of the root; `first` gets the seconds to the first record,
// `bytes` the payload bytes of every record delivered (up to `limit` records).
size_t Play(CorvaneTest::PlaybackRig& rig, const ReadCondition& condition, size_t limit, double* first, uint64_t* bytes) {
    ReadQueryImpl* query = rig.NewQuery();
    CorvaneTest::ResultWaiter waiter;
    query->SetObserver(&waiter);
    const auto start = Clock::now();
    size_t n = 0;
    *bytes = 0;
    if (query->Execute(&condition) == 0 && waiter.WaitFor(1)) {
        ReadQueryResult* result = waiter.Last();
        Drovik::SerialBuffer buffer;
        for (int rc = 0; rc == 0 && n < limit; rc = result->Next()) {
            if (result->GetRecord(buffer) != 0) break;
            if (n == 0) *first = Seconds(start);
            const auto* record = reinterpret_cast<const BlobRecord*>(buffer.GetBuffer());
            for (uint64_t i = 0; i < record->section1Count; ++i) *bytes += record->section1[i].payloadLength;
            ++n;
        }
    }
    static_cast<ReadQuery*>(query)->Release();
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s GATEWAY_DIR [seeks]   (scripts/objectstore.sh start GATEWAY_DIR)\n", argv[0]);
        return 2;
    }
    const int seeks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    ArchiveTarget target;
    if (!ReadTarget(argv[1], &target)) {
        std::fprintf(stderr, "no gateway in %s (scripts/objectstore.sh start %s)\n", argv[1], argv[1]);
        return 1;
    }
    std::unique_ptr<ObjectStore> store;
    std::string why;
    if (MakeObjectStore(target, &store) != 0 || store->EnsureBucket(&why) != 0) {
        std::fprintf(stderr, "the gateway does not serve the bucket: %s\n", why.c_str());
        return 1;
    }

    // The recorder: three blocks and a part of 128 MiB (about 1300 records of 100 KB each).
    const StreamId stream = CorvaneTest::TestStream(1);
    const int64_t begin = 1700000000000;
    CorvaneTest::PlaybackRig recorder;
    const VolumeInfo volume = recorder.AddVolume(4, 0x8000000);
    const CorvaneTest::Plan plan = CorvaneTest::MakePlan(stream, begin, 40, 4400, 25, 100000);
    // In parts of 1000 records (a key frame opens each): the writer queues at most 200 MiB.
    for (size_t from = 0; from < plan.size(); from += 1000) {
        const CorvaneTest::Plan part(plan.begin() + static_cast<std::ptrdiff_t>(from),
                                     plan.begin() + static_cast<std::ptrdiff_t>(std::min(plan.size(), from + 1000)));
        if (!recorder.Record(part)) {
            std::fprintf(stderr, "recording failed\n");
            return 1;
        }
    }
    ArchiveCatalogue catalogue(volume.VolumeId);
    const auto archived = CorvaneTest::ArchiveBlocks(recorder, volume, stream, *store, catalogue);
    if (archived.size() < 3 || !CorvaneTest::MirrorCatalogue(*store, catalogue)) {
        std::fprintf(stderr, "archiving failed\n");
        return 1;
    }
    int64_t archivedEnd = 0;
    uint64_t archivedBytes = 0;
    for (const ArchivedBlock& b : archived) {
        archivedEnd = std::max(archivedEnd, b.end);
        archivedBytes += b.Bytes();
    }

    // The reader elsewhere: nothing of the stream on its volume, the archive through the mirror.
    CorvaneTest::PlaybackRig reader;
    reader.AddVolume(1);
    std::unique_ptr<ObjectStore> readStore;
    if (MakeObjectStore(target, &readStore) != 0) return 1;
    auto archive = std::make_shared<ArchiveReader>(std::move(readStore), uint64_t{768} << 20);
    archive->SetConnector([target]() {
        std::unique_ptr<ObjectStore> more;
        return MakeObjectStore(target, &more) == 0 ? std::move(more) : nullptr;
    });
    size_t mirrors = 0;
    if (archive->LoadMirrors(false, &mirrors, &why) != 0 || mirrors != 1) {
        std::fprintf(stderr, "the mirror could not be read: %s\n", why.c_str());
        return 1;
    }
    reader.root().SetArchiveReader(archive);

    std::printf("workload: one stream, %zu records of 100 KB, %zu archived blocks of 128 MiB (%.1f MB in objects)\n",
                plan.size(), archived.size(), static_cast<double>(archivedBytes) / 1e6);
    std::mt19937 rng(20270104);
    std::vector<double> seekMs;
    uint64_t bytes = 0;
    for (int i = 0; i < seeks; ++i) {
        archive->Cache().Clear();
        const int64_t at = begin + static_cast<int64_t>(rng() % static_cast<uint64_t>(archivedEnd - begin));
        double first = 0;
        if (Play(reader, CorvaneTest::Condition({stream}, at, archivedEnd), 1, &first, &bytes) == 1)
            seekMs.push_back(first * 1000);
    }
    const auto seekCounts = archive->Cache().GetCounts();
    std::printf("seek, cold cache      median %.1f ms, p90 %.1f ms, slowest %.1f ms (%zu seeks; bound 50 ms)\n",
                Percentile(seekMs, 0.5), Percentile(seekMs, 0.9), Percentile(seekMs, 1.0), seekMs.size());
    std::printf("                      %.1f GETs and %.2f MB fetched per seek\n",
                static_cast<double>(seekCounts.misses) / seeks, static_cast<double>(seekCounts.fetchedBytes) / 1e6 / seeks);

    archive->Cache().Clear();
    double first = 0;
    auto start = Clock::now();
    size_t n = Play(reader, CorvaneTest::Condition({stream}, begin, archivedEnd), plan.size(), &first, &bytes);
    double seconds = Seconds(start);
    std::printf("playback, cold        %zu records, %.1f MB/s\n", n, static_cast<double>(bytes) / 1e6 / seconds);
    start = Clock::now();
    n = Play(reader, CorvaneTest::Condition({stream}, begin, archivedEnd), plan.size(), &first, &bytes);
    seconds = Seconds(start);
    const auto counts = archive->Cache().GetCounts();
    std::printf("playback, cached      %zu records, %.1f MB/s (bound 200 MB/s; cache %.0f MB held)\n", n,
                static_cast<double>(bytes) / 1e6 / seconds, static_cast<double>(counts.cachedBytes) / 1e6);
    // The same played from local blocks, for the ratio.
    start = Clock::now();
    n = Play(recorder, CorvaneTest::Condition({stream}, begin, archivedEnd), plan.size(), &first, &bytes);
    const double local = static_cast<double>(bytes) / 1e6 / Seconds(start);
    std::printf("playback, local       %zu records, %.1f MB/s (the same records from the volume)\n", n, local);
    return 0;
}
