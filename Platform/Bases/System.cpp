// The portable half of System.h: UTF-8 conversion and the test overrides in front of the backend's
// answers.
#include "System.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "Backend.h"

namespace Drovik {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::mutex& OverrideMutex() {
    static std::mutex mutex;
    return mutex;
}

struct Overrides {
    std::wstring moduleDir;
    bool drivesEnabled = false;
    std::vector<std::wstring> drives;
};

Overrides& GetOverrides() {
    static Overrides overrides;
    return overrides;
}

// -1 until the first use reads CORVANE_SPARSE_FILES.
std::atomic<int> g_sparse{-1};

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendWide(std::wstring& out, char32_t cp) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
            return;
        }
    }
    out += static_cast<wchar_t>(cp);
}

std::vector<std::wstring> SplitRoots(const std::wstring& text) {
    std::vector<std::wstring> roots;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos) end = text.size();
        if (end > start) roots.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return roots;
}

}  // namespace

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            cp &= 0xFFFF;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
                char32_t low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            AppendWide(out, kReplacement);
            ++i;
            continue;
        }
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            AppendWide(out, kReplacement);
            ++i;
            continue;
        }
        AppendWide(out, cp);
        i += len;
    }
    return out;
}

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
    GetOverrides().drives = enabled ? roots : std::vector<std::wstring>();
}

void SetSparseFiles(bool sparse) { g_sparse.store(sparse ? 1 : 0); }

bool GetSparseFiles() {
    int value = g_sparse.load();
    if (value < 0) {
        const char* env = std::getenv("CORVANE_SPARSE_FILES");
        int fromEnv = (env != nullptr && env[0] == '1') ? 1 : 0;
        g_sparse.compare_exchange_strong(value, fromEnv);
        value = g_sparse.load();
    }
    return value == 1;
}

}  // namespace Drovik
