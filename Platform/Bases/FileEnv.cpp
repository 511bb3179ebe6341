#include "FileEnv.h"

#include <atomic>

namespace Drovik {

namespace {
// The process-wide environment (null: the platform's).
std::atomic<FileEnv*> g_current{nullptr};
// The calling thread's binding (null: none). A plain pointer, so that reading it costs no
// initialisation check on any platform.
thread_local FileEnv* t_bound = nullptr;
}  // namespace

int64_t FileHandle::ReadAt(void* buffer, uint32_t count, int64_t offset) {
    if (offset < 0 || Seek(offset, 0) != offset) return -1;
    return Read(buffer, count);
}

int64_t FileHandle::WriteAt(const void* buffer, uint32_t count, int64_t offset) {
    if (offset < 0 || Seek(offset, 0) != offset) return -1;
    return Write(buffer, count);
}

int64_t FileHandle::WriteGatherAt(const FileSlice* slices, size_t count, int64_t offset) {
    if (offset < 0 || (slices == nullptr && count != 0)) return -1;
    int64_t done = 0;
    for (size_t i = 0; i < count; ++i) {
        if (slices[i].size == 0) continue;
        const int64_t n = WriteAt(slices[i].data, slices[i].size, offset + done);
        // An error after earlier slices went out still reports their bytes: if the second of two
        // 100-byte slices fails, the result is 100.
        if (n < 0) return done > 0 ? done : -1;
        done += n;
        if (n < slices[i].size) break;  // stopped part way: report what is on the file
    }
    return done;
}

FileEnv* FileEnv::Current() {
    if (t_bound != nullptr) return t_bound;
    FileEnv* env = g_current.load(std::memory_order_acquire);
    return env != nullptr ? env : Platform();
}

FileEnv* FileEnv::Bound() { return t_bound; }

FileEnvScope::FileEnvScope(FileEnv* env) : previous_(t_bound) { t_bound = env; }

FileEnvScope::~FileEnvScope() { t_bound = previous_; }

void FileEnv::SetCurrent(FileEnv* env) { g_current.store(env, std::memory_order_release); }

}  // namespace Drovik
