// StatisticsQueryExecutor: one statistics calculation of a StatisticsQueryImpl, run on the query's
// worker thread. Each kind keeps a copy of its request and the figures of its last Execute; the
// result object hands out pointers into them, valid as long as the executor (and so the query)
// lives.
//
// Execute reads the block tables through the SchemaManager, the in-memory timeline through the
// TimelineManager and the .btl files of blocks; it never writes. Each SchemaManager or
// TimelineManager call takes that component's lock for the call only; no lock is held while a
// file is read. File errors are reported through the ErrorHandler and never stop a calculation:
// Execute returns kResultOk. It returns early (figures incomplete) once a stop of `thread` was
// requested, which happens only when the root shuts down; the caller sees that on the thread.
//
// REQUIRES: the root's services outlive Execute (the root stops running workers before it
// deletes them). A missing SchemaManager or TimelineManager yields empty figures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Bases/Thread.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Records.h"
#include "Platform/Database/Statistics.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class SchemaManager;
class TimelineManager;
class ArchiveReader;

class StatisticsQueryExecutor {
public:
    StatisticsQueryExecutor(RootServices* root, ErrorHandler* errorHandler);
    virtual ~StatisticsQueryExecutor();                 // 0
    // The StatisticsType of the kind (100..105).
    virtual uint32_t GetType() const = 0;               // 1
    // Replaces the figures; always kResultOk (file errors are reported, not returned).
    virtual int Execute(Drovik::Thread& thread) = 0;    // 2

    StatisticsQueryExecutor(const StatisticsQueryExecutor&) = delete;
    StatisticsQueryExecutor& operator=(const StatisticsQueryExecutor&) = delete;

protected:
    // How strictly the records of a .btl are taken (see ReadBlockRecords).
    enum class RecordCheck { kTimeline, kEvent };

    SchemaManager* Schemas() const;
    TimelineManager* Timelines() const;
    // Playback's view of the archive tier (null: none).
    std::shared_ptr<ArchiveReader> Archive() const;
    ErrorHandler* Errors() const { return errorHandler_; }
    // The storage kind of the root's DatabaseMode (0 without a root).
    StorageKind Kind() const;

    // The .btl path of a block of `volume` for the root's storage kind; false when none can be built.
    bool TimelinePathOf(const VolumeInfo& volume, BlockId blockId, std::wstring& out) const;

    // Reads the records of one .btl into `out` (cleared first), in file order, up to the first
    // record that is not valid: kTimeline wants size 40, 0 <= begin <= end; kEvent only size 40.
    // The open is tried up to 3 times, 200 ms apart. Every problem is reported once through
    // ReportFileError with the path: 1502 (not opened), 1503 (short header or records), 1507 (bad
    // header or first record), 102 (no memory), 100020 (a bad record inside the file); `out` then
    // holds what was read before it.
    void ReadBlockRecords(const std::wstring& path, RecordCheck check, std::vector<TimelineEntry>& out) const;

    void ReportFileError(uint32_t code, const std::wstring& path, int line) const;

    RootServices* root_;
    ErrorHandler* errorHandler_;
};

}  // namespace Drovik::Corvane
