// `corvane serve` over the loopback: the time from a playback request to its first decodable
// fragment, /api/timeline of a 30-day window over every stream, an export over HTTP against a
// plain `ffmpeg -c copy` of the same packets, and concurrent playback clients' longest stall.
//
// Workload: --streams (default 16) streams of --minutes (default 2) of 1080p H.264 at 25 fps and
// 2 Mbit/s (one clip from ffmpeg's test source, recorded once per stream with `corvane record`
// into an on-demand store), served by `corvane serve` in this process on a loopback port.
//
// Figures: first fragment (median and worst of 20 requests at random times; goal 200 ms); the
// timeline request (median and worst of 20; goal 50 ms); export over HTTP against ffmpeg -c copy
// (ratio plain / HTTP; goal 0.5 or more); the longest pause between two chunks seen by any of
// --clients (default 32) playback clients reading at once (goal 500 ms).
//
//   bench_video_serve [--streams 16] [--minutes 2] [--clients 32] [--dir PARENT] [--size 1920x1080]
//                     [--kbps 2000]
#include <cstdio>

#if __has_include(<httplib.h>)
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchVideoSupport.h"
#include "CvnVideoCommands.h"

using namespace BenchVideo;

namespace {

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Reads MP4 boxes as they arrive: true once a moof and the mdat after it are complete.
struct FragmentWatch {
    std::string data;
    bool Add(const char* p, size_t n) {
        data.append(p, n);
        size_t at = 0;
        bool moof = false;
        while (at + 8 <= data.size()) {
            const uint32_t size = (uint8_t(data[at]) << 24) | (uint8_t(data[at + 1]) << 16) | (uint8_t(data[at + 2]) << 8) |
                                  uint8_t(data[at + 3]);
            const std::string type = data.substr(at + 4, 4);
            if (size < 8 || at + size > data.size()) return false;
            if (type == "moof") moof = true;
            if (type == "mdat" && moof) return true;
            at += size;
        }
        return false;
    }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int streams = std::stoi(Option(argc, argv, "--streams", "16"));
    const int minutes = std::stoi(Option(argc, argv, "--minutes", "2"));
    const int clients = std::stoi(Option(argc, argv, "--clients", "32"));
    // A long store at 1080p and 2 Mbit/s takes 900 MB per stream-hour; --size and --kbps make an
    // hour of 64 streams fit on a test machine's disk (what is measured does not read the pictures).
    const std::string size = Option(argc, argv, "--size", "1920x1080");
    const int kbps = std::stoi(Option(argc, argv, "--kbps", "2000"));
    WorkDir work(Option(argc, argv, "--dir", ""));
    std::printf("workload: %d streams of %d minutes of %s H.264 (25 fps, %d kbit/s), served on the loopback\n",
                streams, minutes, size.c_str(), kbps);
    if (!MakeClip(work / "clip.mp4", minutes * 60, 2, size, kbps)) return 1;
    fs::create_directories(work.Path() / "store");
    std::vector<std::string> record = {"record", work / "store"};
    for (int i = 0; i < streams; ++i) record.push_back(work / "clip.mp4");
    for (int i = 0; i < streams; ++i) record.insert(record.end(), {"--stream", "s" + std::to_string(i)});
    record.insert(record.end(), {"--on-demand", "--start", "2026-12-25T07:00:00Z"});
    double seconds = 0;
    // Exit status 1 names streams that stored less than they were given (a file read faster than
    // the writer takes it drops a few packets per stream): the store is still what is measured.
    const int recorded = RunTool(Drovik::Corvane::Tool::RunRecord, record, &seconds);
    if (recorded != 0 && recorded != 1) return 1;
    if (recorded == 1) std::printf("record stored less than it was given for some streams (named above)\n");
    std::printf("recorded in %.1f s\n", seconds);

    const int port = FreePort();
    std::thread server([&] {
        RunTool(Drovik::Corvane::Tool::RunServe, {"serve", work / "store", "--listen", "127.0.0.1:" + std::to_string(port)},
                nullptr);
    });
    httplib::Client probe("127.0.0.1", port);
    for (int i = 0; i < 200 && !probe.Get("/api/volumes"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const long long start = 1798182000000;  // 2026-12-25T07:00:00Z, the recording's --start
    const long long length = minutes * 60000ll;
    std::mt19937 random(7);
    std::vector<double> first;
    for (int i = 0; i < 20; ++i) {
        const long long at = start + random() % (length - 5000);
        httplib::Client c("127.0.0.1", port);
        FragmentWatch watch;
        const Clock::time_point t0 = Clock::now();
        double got = -1;
        c.Get(("/api/play?stream=s" + std::to_string(random() % streams) + "&from=" + std::to_string(at)).c_str(),
              [&](const char* p, size_t n) {
                  if (!watch.Add(p, n)) return true;
                  got = Seconds(Clock::now() - t0);
                  return false;
              });
        if (got < 0) {
            std::fprintf(stderr, "bench: no fragment came\n");
            return 1;
        }
        first.push_back(got * 1000);
    }
    std::printf("click to first fragment: median %.1f ms, worst %.1f ms (goal: 200 ms)\n", Median(first),
                *std::max_element(first.begin(), first.end()));

    std::vector<double> timeline;
    for (int i = 0; i < 20; ++i) {
        const Clock::time_point t0 = Clock::now();
        auto r = probe.Get(("/api/timeline?from=" + std::to_string(start - 15 * 86400000ll) + "&to=" +
                            std::to_string(start + 15 * 86400000ll))
                               .c_str());
        if (!r || r->status != 200) return 1;
        timeline.push_back(Seconds(Clock::now() - t0) * 1000);
    }
    std::printf("/api/timeline, 30 days x %d streams: median %.1f ms, worst %.1f ms (goal: 50 ms)\n", streams,
                Median(timeline), *std::max_element(timeline.begin(), timeline.end()));

    double plain = 0;
    if (!Shell("ffmpeg -v error -y -i " + (work / "clip.mp4") + " -map 0:v -c copy -f matroska " + (work / "plain.mkv"), &plain))
        return 1;
    {
        httplib::Client c("127.0.0.1", port);
        size_t bytes = 0;
        const Clock::time_point t0 = Clock::now();
        c.Get(("/api/export?stream=s0&format=mkv&from=" + std::to_string(start) + "&to=" + std::to_string(start + length)).c_str(),
              [&](const char*, size_t n) {
                  bytes += n;
                  return true;
              });
        const double http = Seconds(Clock::now() - t0);
        std::printf("export over HTTP: %.2f s (%.1f MB/s); ffmpeg -c copy: %.2f s; ratio %.2f (goal: 0.5)\n", http,
                    bytes / 1e6 / http, plain, plain / http);
    }

    std::atomic<double> worst{0}, worstFirst{0};
    auto raise = [](std::atomic<double>& to, double v) {
        double w = to.load();
        while (v > w && !to.compare_exchange_weak(w, v)) {}
    };
    std::atomic<long long> total{0};
    std::vector<std::thread> readers;
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < clients; ++i)
        readers.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(30);
            Clock::time_point last = Clock::now();
            double pause = 0, firstByte = -1;
            c.Get(("/api/play?stream=s" + std::to_string(i % streams) + "&from=" + std::to_string(start)).c_str(),
                  [&](const char*, size_t n) {
                      const Clock::time_point now = Clock::now();
                      if (firstByte < 0) firstByte = Seconds(now - last);
                      else pause = std::max(pause, Seconds(now - last));
                      last = now;
                      total += static_cast<long long>(n);
                      return Seconds(now - t0) < 20;  // at most 20 s of reading
                  });
            raise(worst, pause);
            raise(worstFirst, firstByte);
        });
    for (std::thread& t : readers) t.join();
    std::printf("%d playback clients at once: %.1f MB read in %.1f s, first bytes after %.0f ms at worst, "
                "then the longest stall %.0f ms (goal: 500 ms)\n",
                clients, total / 1e6, Seconds(Clock::now() - t0), worstFirst.load() * 1000, worst.load() * 1000);

    std::raise(SIGTERM);
    server.join();
    return 0;
}
#else
int main() {
    std::puts("bench_video_serve: cpp-httplib is not installed; corvane serve is not built");
    return 0;
}
#endif
