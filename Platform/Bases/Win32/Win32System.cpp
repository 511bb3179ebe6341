// The Win32 answers to System.h: the directory of the module holding this code, the fixed drives,
// random bytes and the pause.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>

#include "../Backend.h"
#include "../System.h"

namespace Drovik {

namespace Backend {

std::wstring ModuleDir() {
    HMODULE module = nullptr;
    // The address of this very function selects the module, so when the code is linked into a DLL
    // the result is the DLL's directory, not the host program's. The unchanged-refcount flag means
    // there is no module reference to give back.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&ModuleDir)), &module))
        return std::wstring();
    std::wstring file(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, file.data(), static_cast<DWORD>(file.size()));
        if (n == 0) return std::wstring();
        // A truncated path fills the whole buffer, so only a length below the buffer size proves
        // the path complete. Otherwise the size doubles from 260 up to 33280, where a path that
        // still does not fit gives an empty string.
        if (n < file.size()) {
            file.resize(n);
            break;
        }
        if (file.size() >= 32768) return std::wstring();
        file.resize(file.size() * 2);
    }
    const size_t slash = file.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return std::wstring();
    // The separator is dropped: "C:\App\x.dll" gives "C:\App".
    return file.substr(0, slash);
}

std::vector<std::wstring> FixedDriveRoots() {
    std::vector<std::wstring> roots;
    wchar_t buffer[254];
    const DWORD n = ::GetLogicalDriveStringsW(254, buffer);
    // When the buffer is too small the call returns the size it needs, so a value above 254 means
    // there is no list to walk.
    if (n == 0 || n > 254) return roots;
    // "C:\<nul>D:\<nul><nul>"
    for (const wchar_t* drive = buffer; *drive != 0; drive += wcslen(drive) + 1) {
        wchar_t letter = drive[0];
        if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
        if (letter == L'A' || letter == L'B') continue;
        // The drive type is asked with the full "C:\" form, while the stored root is just "C:".
        if (::GetDriveTypeW(drive) != DRIVE_FIXED) continue;
        roots.push_back(std::wstring{letter, L':'});
    }
    return roots;
}

bool FillRandom(void* buffer, size_t size) {
    HCRYPTPROV provider = 0;
    // The verify-context flag opens the provider without a stored key container, and the silent
    // flag keeps it from showing any window.
    if (!::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return false;
    const bool ok = ::CryptGenRandom(provider, static_cast<DWORD>(size), static_cast<BYTE*>(buffer)) != 0;
    ::CryptReleaseContext(provider, 0);
    return ok;
}

}  // namespace Backend

void SleepMs(unsigned ms) { ::Sleep(ms); }

uint64_t GetOpenFileLimit() { return 1u << 24; }

}  // namespace Drovik
