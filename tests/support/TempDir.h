// A temporary directory for one test, removed with everything in it when the object goes.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

namespace CorvaneTest {

class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        auto base = std::filesystem::temp_directory_path();
        for (;;) {
            auto name = "corvane-" + std::to_string(rd()) + "-" + std::to_string(counter++);
            path_ = base / name;
            std::error_code ec;
            if (std::filesystem::create_directory(path_, ec)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The directory as the library's wide path.
    std::wstring wpath() const { return path_.wstring(); }
    // A sub-path (not created).
    std::wstring Sub(const std::wstring& name) const { return (path_ / name).wstring(); }

private:
    std::filesystem::path path_;
};

}  // namespace CorvaneTest
