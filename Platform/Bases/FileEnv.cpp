/*
 * Holds the process-wide choice of file environment, falling back to the platform's, and builds
 * positioned and gathered transfers out of Seek, Read and Write for handles without their own.
 */
#include "FileEnv.h"

#include <atomic>

namespace Drovik {

namespace {
std::atomic<FileEnv*> g_current{nullptr};
}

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
    // Pairs with the release store in SetCurrent, so a thread that sees a new pointer also sees
    // the object behind it fully built.
    FileEnv* env = g_current.load(std::memory_order_acquire);
    return env != nullptr ? env : Platform();
}

void FileEnv::SetCurrent(FileEnv* env) { g_current.store(env, std::memory_order_release); }

}  // namespace Drovik
