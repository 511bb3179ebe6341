// A file environment that counts the bytes written (and read) through it, per path: for tests that
// check how much a save writes or a reader reads, and for the benchmarks that report it. Installs itself on construction and
// puts the previous environment back in its destructor. Thread-safe.
//
//   CorvaneTest::CountingFileEnv counting;
//   schema.Save(0, 0);
//   counting.BytesWritten(L"Database.scm");
//
// Made with a target it installs nothing: an environment to hand to one root
// (DatabaseImpl::SetFileEnv), whose Operations then show which paths went through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Bases/FileEnv.h"

namespace CorvaneTest {

class CountingFileEnv : public Drovik::FileEnvWrapper {
public:
    CountingFileEnv() : FileEnvWrapper(Drovik::FileEnv::Current()), previous_(Drovik::FileEnv::Current()) {
        Drovik::FileEnv::SetCurrent(this);
    }
    ~CountingFileEnv() override {
        if (installed_) Drovik::FileEnv::SetCurrent(previous_ == Drovik::FileEnv::Platform() ? nullptr : previous_);
    }
    // Forwards to `target` and leaves the process-wide environment as it is.
    explicit CountingFileEnv(Drovik::FileEnv* target) : FileEnvWrapper(target), previous_(nullptr), installed_(false) {}
    CountingFileEnv(const CountingFileEnv&) = delete;
    CountingFileEnv& operator=(const CountingFileEnv&) = delete;

    // Bytes written (Write, WriteAt, WriteGatherAt) to paths containing `pathPart` (empty: all).
    uint64_t BytesWritten(const std::wstring& pathPart = L"") const { return Sum(bytes_, pathPart); }
    // Write calls of any kind to such paths.
    uint64_t WriteCalls(const std::wstring& pathPart = L"") const { return Sum(calls_, pathPart); }
    // Bytes read (Read, ReadAt) from such paths.
    uint64_t BytesRead(const std::wstring& pathPart = L"") const { return Sum(read_, pathPart); }
    // Sizes asked of the file system by path (FileSys::GetFileSize) for such paths.
    uint64_t SizeQueries(const std::wstring& pathPart = L"") const { return Sum(sizeQueries_, pathPart); }
    // Every call made on such paths: each operation of the environment (opens, directory and
    // file-system questions, renames, deletions) and each transfer, resize and flush of a file
    // opened through it.
    uint64_t Operations(const std::wstring& pathPart = L"") const { return Sum(operations_, pathPart); }
    void Reset() {
        std::lock_guard<std::mutex> hold(mutex_);
        operations_.clear();
        bytes_.clear();
        calls_.clear();
        sizeQueries_.clear();
        read_.clear();
    }

    bool GetFileSize(const std::wstring& path, uint64_t& size) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ++sizeQueries_[path];
            ++operations_[path];
        }
        return target()->GetFileSize(path, size);
    }
    bool CreateDir(const std::wstring& p) override {
        Touch(p);
        return target()->CreateDir(p);
    }
    bool DeleteDir(const std::wstring& p) override {
        Touch(p);
        return target()->DeleteDir(p);
    }
    bool DeleteFile(const std::wstring& p) override {
        Touch(p);
        return target()->DeleteFile(p);
    }
    bool RenameFile(const std::wstring& a, const std::wstring& b) override {
        Touch(a);
        Touch(b);
        return target()->RenameFile(a, b);
    }
    bool IsDirectory(const std::wstring& p) override {
        Touch(p);
        return target()->IsDirectory(p);
    }
    bool IsExistFile(const std::wstring& p) override {
        Touch(p);
        return target()->IsExistFile(p);
    }
    bool GetDiskFreeSize(const std::wstring& p, uint64_t& f) override {
        Touch(p);
        return target()->GetDiskFreeSize(p, f);
    }
    bool ListDir(const std::wstring& p, std::vector<Drovik::DirEntry>& e) override {
        Touch(p);
        return target()->ListDir(p, e);
    }

    std::unique_ptr<Drovik::FileHandle> Open(const std::wstring& path, uint32_t access, uint32_t share,
                                             uint32_t disposition, Drovik::FileError* error) override {
        Touch(path);
        auto inner = target()->Open(path, access, share, disposition, error);
        if (!inner) return nullptr;
        return std::make_unique<Handle>(this, std::move(inner), path);
    }

private:
    class Handle final : public Drovik::FileHandle {
    public:
        Handle(CountingFileEnv* env, std::unique_ptr<Drovik::FileHandle> inner, std::wstring path)
            : env_(env), inner_(std::move(inner)), path_(std::move(path)) {}
        int64_t Read(void* b, uint32_t n) override { return env_->NoteRead(path_, inner_->Read(b, n)); }
        int64_t Write(const void* b, uint32_t n) override { return env_->Note(path_, inner_->Write(b, n)); }
        int64_t ReadAt(void* b, uint32_t n, int64_t at) override { return env_->NoteRead(path_, inner_->ReadAt(b, n, at)); }
        int64_t WriteAt(const void* b, uint32_t n, int64_t at) override {
            return env_->Note(path_, inner_->WriteAt(b, n, at));
        }
        int64_t WriteGatherAt(const Drovik::FileSlice* s, size_t n, int64_t at) override {
            return env_->Note(path_, inner_->WriteGatherAt(s, n, at));
        }
        int64_t Seek(int64_t offset, int whence) override { return inner_->Seek(offset, whence); }
        int64_t Tell() override { return inner_->Tell(); }
        int64_t Size() override { return inner_->Size(); }
        bool Truncate(int64_t size) override {
            env_->Touch(path_);
            return inner_->Truncate(size);
        }
        bool TruncateSparse(int64_t size) override {
            env_->Touch(path_);
            return inner_->TruncateSparse(size);
        }
        bool Allocate(int64_t size) override {
            env_->Touch(path_);
            return inner_->Allocate(size);
        }
        bool Flush() override {
            env_->Touch(path_);
            return inner_->Flush();
        }

    private:
        CountingFileEnv* env_;
        std::unique_ptr<Drovik::FileHandle> inner_;
        std::wstring path_;
    };

    void Touch(const std::wstring& path) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++operations_[path];
    }

    int64_t Note(const std::wstring& path, int64_t written) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++operations_[path];
        ++calls_[path];
        if (written > 0) bytes_[path] += static_cast<uint64_t>(written);
        return written;
    }

    int64_t NoteRead(const std::wstring& path, int64_t read) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++operations_[path];
        if (read > 0) read_[path] += static_cast<uint64_t>(read);
        return read;
    }

    uint64_t Sum(const std::map<std::wstring, uint64_t>& counts, const std::wstring& part) const {
        std::lock_guard<std::mutex> hold(mutex_);
        uint64_t total = 0;
        for (const auto& [path, n] : counts)
            if (part.empty() || path.find(part) != std::wstring::npos) total += n;
        return total;
    }

    Drovik::FileEnv* previous_;
    bool installed_ = true;
    mutable std::mutex mutex_;
    std::map<std::wstring, uint64_t> operations_;
    std::map<std::wstring, uint64_t> bytes_;
    std::map<std::wstring, uint64_t> calls_;
    std::map<std::wstring, uint64_t> sizeQueries_;
    std::map<std::wstring, uint64_t> read_;
};

}  // namespace CorvaneTest
