#include "FileEnv.h"

#include <atomic>

namespace Drovik {

namespace {
std::atomic<FileEnv*> g_current{nullptr};
}

FileEnv* FileEnv::Current() {
    FileEnv* env = g_current.load(std::memory_order_acquire);
    return env != nullptr ? env : Platform();
}

void FileEnv::SetCurrent(FileEnv* env) { g_current.store(env, std::memory_order_release); }

}  // namespace Drovik
