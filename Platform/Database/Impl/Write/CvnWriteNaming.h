// WriteNaming: the recording writer's header phase of one stream: once a flush has made a batch's
// records durable, its block headers, its timeline ranges, the stream's last-block record and the
// block table name them.
//
// Order (what a power cut at any moment leaves): the .bdt header names the batch, then the .bdx
// header its index entry; the ranges of the batch before (written into slots no header names yet)
// are named by the .btl header; the last-block record and the block table are saved without a
// flush, once per volume and round, and made durable by the next round's flush. So a header never
// names data that is not durable, and timeline ranges run one batch behind the records (a stream
// that has no next batch gets its ranges named after its late header flush, WriteRound).
//
// The block table counts every record written before its batch is named: the entry of the
// stream's block is noted wherever the headers name everything counted (a batch start, a named
// batch, a block entered) and put back when a batch is not named, so that the table never names
// times or bytes of records that are written again later.
//
// Threads: the writer thread only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Write/CvnWriterTypes.h"

namespace Drovik::Corvane {

class WriteFailures;
class WriteNotices;

class WriteNaming {
public:
    WriteNaming(const WriterServices& services, WriteFailures& failures, WriteNotices& notices)
        : services_(services), failures_(failures), notices_(notices) {}
    WriteNaming(const WriteNaming&) = delete;
    WriteNaming& operator=(const WriteNaming&) = delete;

    // Writes the block headers that name the batch (WriteAccess::WriteDataHeaders) and reports
    // what failed with the file's path. kResultWriteFailed when the .bdt header could not be
    // written (nothing named); kResultOk when it was, even if the .bdx header then failed.
    [[nodiscard]] int NameBatch(WriteAccess& access);
    // The header phase, after the flush: block headers, timeline ranges and header, last-block
    // record, block table (saved by SaveNamedTables). The files stay open for the stream's next
    // batch within the open-file budget. kResultOk, or kResultWriteFailed when the block headers
    // could not be written (reported, the files closed; the batch is to be written again).
    [[nodiscard]] int FinishBatch(WriteAccess* access);
    // After headers naming the block's records were written: the ranges covering those records
    // written, made durable with the headers, then named by the .btl header, durably. false when
    // a flush failed (not reported here).
    bool SettleTimeline(WriteAccess& access);
    // The .btl header names the ranges WriteRangeCut wrote, once a flush made them and the
    // headers naming their records durable; the cut moves on and the timeline store is told.
    // false when a range could not be written or named (reported).
    bool NameRanges(WriteAccess& access);

    // Saves the stream's table and last-block file (with `flush`); a failure is reported. true
    // when saved.
    // The stream's current table saved with a flush after a block was handed to the stream
    // (SchemaManager::SaveStreamAssignment); false (reported) when that failed.
    bool SaveAssignment(const StreamId& stream);
    bool SaveTable(const StreamId& stream, int flush);
    // Saves each volume's table and last-block file without a flush; a failure is reported with
    // the file's path (the volume's next save writes it again).
    void SaveVolumeTables(const std::set<Guid>& volumes);
    // The same for the volumes whose batches FinishBatch named since the last call.
    void SaveNamedTables() { SaveVolumeTables(savedTables_); }
    // The table and last-block file paths of the volumes saved since the last call (emptied), for
    // the next round's flush.
    std::vector<std::wstring> TakeSavedTablePaths();
    // The paths of the volumes' block tables and last-block files.
    void TableFilePaths(const std::set<Guid>& volumes, std::vector<std::wstring>& tables,
                        std::vector<std::wstring>& lastBlocks) const;

    // The block-table entry of the stream's block as the headers name it now / put back.
    void NoteNamedEntry(const WriteAccess& access);
    void ForgetUnnamedEntry(const WriteAccess& access);

    // The writer stops: the noted entries are forgotten.
    void Clear() { namedEntries_.clear(); }

private:
    struct NamedEntry {
        Guid volume;
        SchemaEntry entry{};
    };

    const WriterServices services_;
    WriteFailures& failures_;
    WriteNotices& notices_;
    std::set<Guid> savedTables_;                   // volumes whose table FinishBatch saved
    std::map<StreamId, NamedEntry> namedEntries_;
};

}  // namespace Drovik::Corvane
