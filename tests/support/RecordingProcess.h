// A recording process as the crash and power-cut tests start one, directly on the engine: a root
// in mode 1 with overwrite mode 2 (never reuse), an error handler that keeps every code reported, a
// block allocator with one volume's block table loaded as a mount loads it (checked, and rebuilt
// from the block files when it does not check out), and writers that report to the root.
//
//   auto* process = new CorvaneTest::RecordingProcess(volume);  // a child that is killed never frees it
//   if (!process->loaded) _exit(3);
//   Drovik::Corvane::WriteQueryImpl* writer = process->NewWriter();
//   ... writer->QueryStream(record) ...
//   CorvaneTest::RecordingProcess::StopWriter(writer);  // a clean stop writes everything queued
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/Database/Impl/Face/CvnErrorObserver.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/Records.h"

namespace CorvaneTest {

// Every code the error handler reports, in order.
class ErrorCodes : public Drovik::Corvane::ErrorObserver {
public:
    void OnError(uint32_t code, uint64_t) override { Add(code); }
    void OnFileError(uint32_t code, uint64_t) override { Add(code); }
    std::vector<uint32_t> Codes() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return codes_;
    }
    size_t Count(uint32_t code) const {
        size_t n = 0;
        for (uint32_t c : Codes()) n += c == code ? 1 : 0;
        return n;
    }

private:
    void Add(uint32_t code) {
        std::lock_guard<std::mutex> hold(mutex_);
        codes_.push_back(code);
    }
    mutable std::mutex mutex_;
    std::vector<uint32_t> codes_;
};

struct RecordingProcess {
    explicit RecordingProcess(const Drovik::Corvane::VolumeInfo& volume);
    ~RecordingProcess();  // releases the root
    RecordingProcess(const RecordingProcess&) = delete;
    RecordingProcess& operator=(const RecordingProcess&) = delete;

    // A new writer on `schemas` (no timeline store) holding one reference, reporting to the root.
    Drovik::Corvane::WriteQueryImpl* NewWriter();
    // Releases the writer until it is destroyed; its stop writes everything still queued.
    static void StopWriter(Drovik::Corvane::WriteQueryImpl* writer);

    Drovik::Corvane::DatabaseImpl* root;
    ErrorCodes codes;  // what `errors` reported
    Drovik::Corvane::ErrorHandlerImpl errors;
    Drovik::Corvane::SchemaManager schemas;
    int admitted = -1;    // the mount's check (kResultOk, kResultVolumeDamaged)
    bool loaded = false;  // the volume's block table was loaded
};

}  // namespace CorvaneTest
