// A recording process as the crash and power-cut tests start one, directly on the engine: a root
// in mode 1 with overwrite mode 2 (never reuse), an error handler, a block allocator with one
// volume's block table loaded, and writers that report to the root.
//
//   auto* process = new CorvaneTest::RecordingProcess(volume);  // a child that is killed never frees it
//   if (!process->loaded) _exit(3);
//   Drovik::Corvane::WriteQueryImpl* writer = process->NewWriter();
//   ... writer->QueryStream(record) ...
//   CorvaneTest::RecordingProcess::StopWriter(writer);  // a clean stop writes everything queued
#pragma once

#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/Records.h"

namespace CorvaneTest {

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
    Drovik::Corvane::ErrorHandlerImpl errors;
    Drovik::Corvane::SchemaManager schemas;
    bool loaded = false;  // the volume's block table was loaded
};

}  // namespace CorvaneTest
