// What the video benchmarks share: a temporary directory, clips made with ffmpeg's test source,
// shell commands timed, the tool's commands run in-process.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace BenchVideo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A new directory under `parent` (default: the system's temporary directory), removed by the
// destructor unless `keep`.
class WorkDir {
public:
    explicit WorkDir(const std::string& parent, bool keep = false) : keep_(keep) {
        const fs::path base = parent.empty() ? fs::temp_directory_path() : fs::path(parent);
        path_ = base / ("corvane-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(path_);
    }
    ~WorkDir() {
        std::error_code ec;
        if (!keep_) fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
    bool keep_;
};

// Runs a shell command; false when it failed. `seconds` gets its wall time.
inline bool Shell(const std::string& command, double* seconds = nullptr) {
    const Clock::time_point start = Clock::now();
    const int rc = std::system(command.c_str());
    if (seconds) *seconds = Seconds(Clock::now() - start);
    if (rc != 0) std::fprintf(stderr, "bench: failed (%d): %s\n", rc, command.c_str());
    return rc == 0;
}

// A 1080p H.264 clip of `seconds` at 25 fps, a key frame every 2 s, about `mbps` Mbit/s (the
// bit rate of a 1080p camera), made with ffmpeg's test source.
inline bool MakeClip(const std::string& out, int seconds, int mbps, const std::string& size = "1920x1080",
                     int kbps = 0) {
    const std::string rate = kbps > 0 ? std::to_string(kbps) + "k" : std::to_string(mbps) + "M";
    return Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -t " + std::to_string(seconds) +
                 " -c:v libx264 -preset ultrafast -g 50 -b:v " + rate + " -pix_fmt yuv420p " + out);
}

// Runs one of the tool's commands in this process with the given arguments (argv[0] = command).
template <class Run>
int RunTool(Run run, std::vector<std::string> args, double* seconds) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    const int rc = run(static_cast<int>(args.size()), argv.data());
    if (seconds) *seconds = Seconds(Clock::now() - start);
    return rc;
}

// The value after `name` in argv, or `fallback`.
inline std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return argv[i + 1];
    return fallback;
}

}  // namespace BenchVideo
