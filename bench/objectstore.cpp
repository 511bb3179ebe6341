// Object-store benchmark: the archive tier's S3 client against a gateway (scripts/objectstore.sh,
// a one-node Ceph cluster with its RADOS Gateway on the loopback). Figures, each the median of
// several runs:
//   PUT          MB/s of one 64 MiB object (multipart, 16 MiB parts, each MD5-checked by the store)
//   PUT single   MB/s of one 16 MiB object in a single PUT
//   GET          MB/s of the whole 64 MiB object read back
//   ranged GET   latency of 1 MiB windows at random offsets of it (median, 90th, 99th percentile
//                and the slowest), over one kept connection
//
//   scripts/objectstore.sh start /tmp/gw
//   bench_objectstore /tmp/gw [runs]      default 5 runs, 200 ranged GETs
//   scripts/objectstore.sh stop /tmp/gw
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"

using namespace Drovik::Corvane;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool ReadTarget(const std::string& dir, ArchiveTarget* target) {
    std::ifstream endpoint(dir + "/endpoint");
    std::ifstream keys(dir + "/keys");
    if (!std::getline(endpoint, target->endpoint) || !std::getline(keys, target->accessKey) ||
        !std::getline(keys, target->secretKey))
        return false;
    target->region = "us-east-1";
    target->bucket = "cvn-bench-" + std::to_string(std::random_device{}() % 1000000);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s GATEWAY_DIR [runs]   (scripts/objectstore.sh start GATEWAY_DIR)\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    ArchiveTarget target;
    if (!ReadTarget(argv[1], &target)) {
        std::fprintf(stderr, "no gateway in %s (scripts/objectstore.sh start %s)\n", argv[1], argv[1]);
        return 1;
    }
    std::unique_ptr<ObjectStore> store;
    std::string why;
    if (MakeObjectStore(target, ArchiveS3Options{}, &store, &why) != 0 || store->EnsureBucket(&why) != 0) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }

    const size_t big = 64u << 20;
    const size_t single = 16u << 20;
    std::vector<uint8_t> data(big);
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const double mib = 1024.0 * 1024.0;

    std::printf("workload: %s, bucket %s; %d runs; 64 MiB in 16 MiB parts, 16 MiB single, 1 MiB ranged GETs\n",
                target.endpoint.c_str(), target.bucket.c_str(), runs);

    std::vector<double> put, putSingle, get;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        if (store->Put("bench/big", data.data(), big, nullptr, &why) != 0) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        put.push_back(static_cast<double>(big) / mib / Seconds(t0));
        t0 = Clock::now();
        if (store->Put("bench/single", data.data(), single, nullptr, &why) != 0) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        putSingle.push_back(static_cast<double>(single) / mib / Seconds(t0));
        std::vector<uint8_t> out;
        t0 = Clock::now();
        if (store->Get("bench/big", 0, 0, &out, &why) != 0 || out.size() != big) {
            std::fprintf(stderr, "GET: %s\n", why.c_str());
            return 1;
        }
        get.push_back(static_cast<double>(big) / mib / Seconds(t0));
        if (out != data) {
            std::fprintf(stderr, "GET: the object read back differs\n");
            return 1;
        }
    }

    std::vector<double> ranged;
    std::vector<uint8_t> window;
    const uint64_t w = 1u << 20;
    std::uniform_int_distribution<uint64_t> at(0, big - w);
    for (int i = 0; i < 200; ++i) {
        uint64_t offset = at(rng);
        auto t0 = Clock::now();
        if (store->Get("bench/big", offset, w, &window, &why) != 0 || window.size() != w) {
            std::fprintf(stderr, "ranged GET: %s\n", why.c_str());
            return 1;
        }
        ranged.push_back(Seconds(t0) * 1000.0);
    }

    std::printf("PUT 64 MiB (4 parts)   %8.1f MiB/s  (median of %d)\n", Percentile(put, 0.5), runs);
    std::printf("PUT 16 MiB (single)    %8.1f MiB/s\n", Percentile(putSingle, 0.5));
    std::printf("GET 64 MiB             %8.1f MiB/s\n", Percentile(get, 0.5));
    std::printf("ranged GET 1 MiB       median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms (%zu GETs)\n",
                Percentile(ranged, 0.5), Percentile(ranged, 0.9), Percentile(ranged, 0.99),
                Percentile(ranged, 1.0), ranged.size());

    (void)store->Delete("bench/big", &why);
    (void)store->Delete("bench/single", &why);
    return 0;
}
