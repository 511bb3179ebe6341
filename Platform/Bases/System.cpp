// The portable half of System.h: the test overrides in front of the backend's
// answers.
#include "System.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "Backend.h"

namespace Drovik {

namespace {

std::mutex& OverrideMutex() {
    static std::mutex mutex;
    return mutex;
}

// An empty moduleDir means no override. Drives need their own flag because an empty list is a
// valid override, meaning no drives at all.
struct Overrides {
    std::wstring moduleDir;
    bool drivesEnabled = false;
    std::vector<std::wstring> drives;
};

// Callers hold OverrideMutex for as long as they use the reference.
Overrides& GetOverrides() {
    static Overrides overrides;
    return overrides;
}

// -1 until the first use reads CORVANE_SPARSE_FILES.
std::atomic<int> g_sparse{-1};

std::vector<std::wstring> SplitRoots(const std::wstring& text) {
    std::vector<std::wstring> roots;
    size_t start = 0;
    // Empty pieces are skipped: "/a;;/b" gives "/a" and "/b". After the last piece, start becomes
    // size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos) end = text.size();
        if (end > start) roots.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return roots;
}

}  // namespace

// The override wins over the environment variable, which wins over the backend. A variable set to
// an empty string counts as unset.
std::wstring GetModuleDir() {
    {
        std::lock_guard<std::mutex> lock(OverrideMutex());
        if (!GetOverrides().moduleDir.empty()) return GetOverrides().moduleDir;
    }
    if (const char* env = std::getenv("CORVANE_MODULE_DIR"); env != nullptr && *env != '\0')
        return FromUtf8(env);
    return Backend::ModuleDir();
}

std::vector<std::wstring> GetFixedDriveRoots() {
    {
        std::lock_guard<std::mutex> lock(OverrideMutex());
        // The list is copied out while the lock is held, so a later override cannot change it
        // under the caller.
        if (GetOverrides().drivesEnabled) return GetOverrides().drives;
    }
    if (const char* env = std::getenv("CORVANE_DRIVE_ROOTS"); env != nullptr && *env != '\0')
        return SplitRoots(FromUtf8(env));
    return Backend::FixedDriveRoots();
}

void SetModuleDirOverride(const std::wstring& dir) {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    GetOverrides().moduleDir = dir;
}

void SetDriveRootsOverride(const std::vector<std::wstring>& roots, bool enabled) {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    GetOverrides().drivesEnabled = enabled;
    // Disabling also drops the stored list, so stale roots do not linger.
    GetOverrides().drives = enabled ? roots : std::vector<std::wstring>();
}

void SetSparseFiles(bool sparse) { g_sparse.store(sparse ? 1 : 0); }

bool GetSparseFiles() {
    int value = g_sparse.load();
    if (value < 0) {
        const char* env = std::getenv("CORVANE_SPARSE_FILES");
        // Only the first character counts: "1" and "10" turn it on, "true" does not.
        int fromEnv = (env != nullptr && env[0] == '1') ? 1 : 0;
        // If SetSparseFiles ran in the meantime, the exchange fails and its value is kept.
        g_sparse.compare_exchange_strong(value, fromEnv);
        value = g_sparse.load();
    }
    return value == 1;
}

}  // namespace Drovik
