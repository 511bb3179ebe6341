// The POSIX answers to System.h: the module directory from dladdr, the fixed drives from the
// mount table, random bytes from getrandom.
#include <dlfcn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "../Backend.h"
#include "../System.h"
#include "PosixMountTable.h"

namespace Drovik {

namespace {

bool ReadFlag(const std::string& file) {
    std::ifstream in(file);
    int value = 0;
    return static_cast<bool>(in >> value) && value == 1;
}

// True when the block device major:minor sits on a removable disk (a partition is judged by the
// disk that holds it).
bool IsRemovable(unsigned major, unsigned minor) {
    const std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char resolved[PATH_MAX];
    if (::realpath(base.c_str(), resolved) == nullptr) return false;
    std::string dev = resolved;
    struct stat st;
    if (::stat((dev + "/partition").c_str(), &st) == 0) {
        size_t slash = dev.find_last_of('/');
        if (slash != std::string::npos) dev.resize(slash);
    }
    return ReadFlag(dev + "/removable");
}

}  // namespace

namespace Backend {

std::wstring ModuleDir() {
    Dl_info info{};
    std::string file;
    if (::dladdr(reinterpret_cast<void*>(&ModuleDir), &info) != 0 && info.dli_fname != nullptr)
        file = info.dli_fname;
    // The main program may be reported by a bare or relative name.
    char resolved[PATH_MAX];
    if (file.empty() || file.find('/') == std::string::npos) {
        ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
        if (n <= 0) return std::wstring();
        resolved[n] = 0;
        file = resolved;
    } else if (::realpath(file.c_str(), resolved) != nullptr) {
        file = resolved;
    }
    size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) return std::wstring();
    return FromUtf8(slash == 0 ? std::string("/") : file.substr(0, slash));
}

std::vector<std::wstring> FixedDriveRoots() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::wstring> roots;
    std::set<std::string> seen;
    for (const Posix::MountEntry& entry : Posix::ParseMountInfo(text.str())) {
        // Bind mounts of single files (containers mount /etc/hosts this way) are not volumes.
        struct stat st;
        if (::stat(entry.mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // btrfs reports an anonymous device number; the source device tells the disk.
        unsigned major = entry.major, minor = entry.minor;
        struct stat dev;
        if (::stat(entry.source.c_str(), &dev) == 0 && S_ISBLK(dev.st_mode)) {
            major = ::major(dev.st_rdev);
            minor = ::minor(dev.st_rdev);
        }
        if (IsRemovable(major, minor)) continue;
        if (!seen.insert(entry.mountPoint).second) continue;
        roots.push_back(FromUtf8(entry.mountPoint));
    }
    return roots;
}

bool FillRandom(void* buffer, size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::getrandom(p + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace Backend

uint64_t GetOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

void SleepMs(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace Drovik
