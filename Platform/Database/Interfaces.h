// The interface family. Every operation is virtual and the slot order is fixed: never reorder,
// never insert. Objects are reference-counted (Unknown); only the root answers QueryInterface.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Bases/Export.h"
#include "Platform/Bases/Guid.h"
#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Records.h"
#include "Platform/Database/Statistics.h"

namespace Drovik::Corvane {

using Drovik::SerialBuffer;

class UnknownImpl;

// Base of every interface: the reference count lives in a separately allocated UnknownImpl.
// A new object has count 0; whoever hands it out adds the receiver's reference. Release at count 0
// destroys the object.
class DROVIK_API Unknown {
public:
    Unknown();
    virtual ~Unknown();                                             // 0
    virtual uint64_t AddRef();                                      // 1: the new count
    virtual int QueryInterface(const Guid& id, Unknown*& out);      // 2: 105 here; only the root serves
    virtual uint64_t GetRef();                                      // 3: the current count
    virtual uint64_t Release();                                     // 4: count after; 0 = destroyed

    Unknown(const Unknown&) = delete;
    Unknown& operator=(const Unknown&) = delete;

private:
    UnknownImpl* impl_;
};

// Base of every interface except Database; adds nothing.
class DROVIK_API DatabaseUnknown : public Unknown {
public:
    DatabaseUnknown();
    ~DatabaseUnknown() override;
};

class Database;
class ReadQueryResult;
class StatisticsQueryResult;

// The client's observer of the root. Called on the library's threads; never reference-counted.
class DatabaseObserver {
public:
    virtual void OnInitialized(Database* db) = 0;                                                     // 0
    virtual void OnStarted(Database* db) = 0;                                                         // 1
    virtual void OnStopped(Database* db) = 0;                                                         // 2
    virtual void OnUninitialized(Database* db) = 0;                                                   // 3
    virtual void OnOverwriteModeChanged(Database* db, uint32_t value) = 0;                            // 4
    virtual void OnWriterStateChanged(Database* db, uint32_t state) = 0;                              // 5
    virtual void OnStreamStateChanged(Database* db, const StreamId& stream, void* context, uint32_t state) = 0;  // 6
    virtual void OnTimeSyncModeChanged(Database* db, uint32_t value) = 0;                             // 7
    virtual void OnRetentionTimeChanged(Database* db, uint64_t value) = 0;                            // 8
    virtual void OnTimelineSwitchChanged(Database* db, uint32_t value) = 0;                           // 9
    virtual void OnVolumesChanged(Database* db) = 0;                                                  // 10
    virtual void OnVolumeMounted(Database* db, const Guid& volume) = 0;                               // 11
    virtual void OnVolumeUnmounted(Database* db, const Guid& volume) = 0;                             // 12
    virtual void OnError(Database* db, uint32_t code, uint64_t context) = 0;                          // 13
    virtual void OnFileError(Database* db, uint32_t code, uint64_t context) = 0;                      // 14
    virtual void OnBlockOverwritten(Database* db, const StreamId& stream, const Guid& volume) = 0;    // 15
    virtual void OnReserved(Database* db) = 0;                                                        // 16: never called
    virtual void OnTimeSync(Database* db, const StreamId& stream, int64_t time, uint32_t mode, uint32_t code) = 0;  // 17
    virtual void OnRecoveryEvent(Database* db, uint32_t code, uint64_t value, const RecoveryRecord& record) = 0;  // 18

protected:
    ~DatabaseObserver() = default;
};

// The root object returned by CreateDatabase.
class DROVIK_API Database : public Unknown {
public:
    Database();
    ~Database() override;
    virtual void SetObserver(DatabaseObserver* observer) = 0;     // 5
    virtual uint32_t GetDatabaseMode() = 0;                       // 6
    virtual uint32_t GetDatabaseNumber() = 0;                     // 7
    virtual int Initialize(uint64_t timelineLimit) = 0;           // 8: 0, 102, 127
    virtual int IsInitialized() = 0;                              // 9
    virtual void Uninitialize(uint64_t unused) = 0;               // 10
    virtual int Start() = 0;                                      // 11: 0, 122
    virtual int IsStarted() = 0;                                  // 12
    virtual int Stop() = 0;                                       // 13
};

// Configuration accessor; a new object per request, values live in the root.
class DROVIK_API Cfg : public DatabaseUnknown {
public:
    Cfg();
    ~Cfg() override;
    virtual int GetOptions(uint64_t* out) = 0;           // 5
    virtual int GetOverwriteMode(uint32_t* out) = 0;     // 6
    virtual int GetTimeSyncMode(uint32_t* out) = 0;      // 7
    virtual int GetRetentionTime(uint64_t* out) = 0;     // 8
    virtual int SetOptions(uint64_t value) = 0;          // 9
    virtual int SetOverwriteMode(uint32_t value) = 0;    // 10
    virtual int SetTimeSyncMode(uint32_t value) = 0;     // 11
    virtual int SetRetentionTime(uint64_t value) = 0;    // 12
    virtual int SetTimelineSwitch(uint32_t value) = 0;   // 13
    virtual int Reserved14() = 0;                        // 14: not implemented
    virtual int Reserved15() = 0;                        // 15: not implemented
    virtual int Reserved16() = 0;                        // 16: not implemented
};

// Volume management.
class DROVIK_API Mount : public DatabaseUnknown {
public:
    Mount();
    ~Mount() override;
    virtual int MountVolume(VolumeInfo& volume) = 0;                                       // 5
    virtual int UnmountVolume(const Guid& volumeId, uint32_t keepData) = 0;                // 6
    virtual uint64_t GetVolumeCount() = 0;                                                 // 7
    virtual int GetVolume(const Guid& volumeId, VolumeInfo& out) = 0;                      // 8
    virtual int GetVolumeAt(uint64_t index, VolumeInfo& out) = 0;                          // 9
    virtual int GetVolumeCapacity(const Guid& volumeId, uint64_t* out) = 0;                // 10
    virtual int GetVolumeUsage(const Guid& volumeId, uint64_t* out) = 0;                   // 11
    virtual uint64_t GetMinVolumeSize() = 0;                                               // 12
    virtual uint32_t IsVolumeFormatting(const Guid& volumeId) = 0;                         // 13
    virtual int GetVolumeStatus(const Guid& volumeId, uint16_t* status, uint32_t* progress) = 0;  // 14
    virtual uint64_t GetFoundVolumeCount() = 0;                                            // 15
    virtual int FindFoundVolume(const std::wstring& path, VolumeInfo& out) = 0;            // 16
    virtual int GetFoundVolumeAt(uint64_t index, VolumeInfo& out) = 0;                     // 17
    virtual int GetFoundVolumeCapacity(const Guid& volumeId, uint64_t* out) = 0;           // 18
    virtual int GetFoundVolumeUsage(const Guid& volumeId, uint64_t* out) = 0;              // 19
    virtual int DeleteFoundVolume(const Guid& volumeId) = 0;                               // 20
    virtual int Reserved21() = 0;                                                          // 21: 126
    virtual int RescanDrives() = 0;                                                        // 22
};

// Named by the family; not implemented by this library (the root answers 127).
class DROVIK_API Upgrader : public DatabaseUnknown {
public:
    Upgrader();
    ~Upgrader() override;
    virtual int Reserved5() = 0;  // 5
    virtual int Reserved6() = 0;  // 6
    virtual int Reserved7() = 0;  // 7
    virtual int Reserved8() = 0;  // 8
};

// Verification and repair of volumes (DatabaseMode 1 only).
class DROVIK_API Recovery : public DatabaseUnknown {
public:
    Recovery();
    ~Recovery() override;
    virtual int VerifyVolume(const Guid& volumeId) = 0;     // 5
    virtual int Verify() = 0;                               // 6
    virtual int Stop() = 0;                                 // 7
    virtual int AddVolume(const VolumeInfo& volume) = 0;    // 8
    virtual int ClearVolumes() = 0;                         // 9
    virtual void SetCheckOnly(uint32_t checkOnly) = 0;      // 10
    virtual uint32_t GetState() = 0;                        // 11
};

// The timeline collector.
class DROVIK_API Timeline : public DatabaseUnknown {
public:
    Timeline();
    ~Timeline() override;
    virtual int StartCollect() = 0;              // 5: 0, 105, 118, 1
    virtual void StopCollect() = 0;              // 6
    virtual uint32_t GetCollectState() = 0;      // 7: 0 idle, 1 collecting, 2 stopped, 3 finished
    virtual void SetEnabled(uint32_t value) = 0; // 8
    virtual uint32_t IsEnabled() = 0;            // 9
};

// Common part of every query.
class DROVIK_API Query : public DatabaseUnknown {
public:
    Query();
    ~Query() override;
    virtual Query* GetQuery() = 0;                  // 5: the query itself (its identity)
    virtual uint32_t GetQueryType() = 0;            // 6: 1 write, 2 read, 100..105 statistics
    virtual uint64_t GetUserData() = 0;             // 7
    virtual void SetUserData(uint64_t value) = 0;   // 8
};

// The release function of a record handed over with WriteQuery::HandOverRecord: called exactly
// once with the context given there, when the writer no longer reads the record's payloads (they
// are written and flushed, or the record was refused or dropped). Called on a thread of the
// library (or on the caller's, inside the call that refused the record), never with a lock of the
// library held; it must return quickly and must not call into the library.
using RecordRelease = void (*)(void* context);

// Recording: hands records of any number of streams to the writer thread.
class DROVIK_API WriteQuery : public Query {
public:
    WriteQuery();
    ~WriteQuery() override;
    virtual void SetContextValue(uint64_t value) = 0;          // 9
    virtual uint32_t GetWriteState() = 0;                      // 10: 0 idle, 1 recording, 2 full, 3 reusing
    virtual int QueryStream(const BlobRecord* record) = 0;     // 11: the record is copied
    virtual int BreakStream(const StreamId& stream) = 0;       // 12
    // 13: as QueryStream, but the writer keeps the payloads where they lie instead of copying
    // them, and calls release(context) once it is done with them (see RecordRelease). The header
    // and the entry arrays are read during the call only. Whatever the answer, the payloads belong
    // to the writer from the call until the release; a null release is refused with 104 (nothing
    // is called).
    virtual int HandOverRecord(const BlobRecord* record, RecordRelease release, void* context) = 0;
};

// The client's observer of a read query: receives the result after every run of the query.
class ReadQueryObserver {
public:
    virtual void OnReadQueryResult(ReadQueryResult* result) = 0;  // 0

protected:
    ~ReadQueryObserver() = default;
};

// Playback request.
class DROVIK_API ReadQuery : public Query {
public:
    ReadQuery();
    ~ReadQuery() override;
    virtual void SetObserver(ReadQueryObserver* observer) = 0;    // 9
    virtual int GetStreams(ReadCondition& condition) = 0;         // 10
    virtual int Execute(const ReadCondition* condition) = 0;      // 11
    virtual int GetCondition(ReadCondition& condition) = 0;       // 12
};

// The client's observer of a statistics query; one slot per kind.
class StatisticsQueryObserver {
public:
    virtual void OnRecCalendar(StatisticsQueryResult* result) = 0;  // 0
    virtual void OnRecSize(StatisticsQueryResult* result) = 0;      // 1
    virtual void OnRecDuration(StatisticsQueryResult* result) = 0;  // 2
    virtual void OnRecDays(StatisticsQueryResult* result) = 0;      // 3
    virtual void OnTimeline(StatisticsQueryResult* result) = 0;     // 4
    virtual void OnEvent(StatisticsQueryResult* result) = 0;        // 5

protected:
    ~StatisticsQueryObserver() = default;
};

// One statistic per query object.
class DROVIK_API StatisticsQuery : public Query {
public:
    StatisticsQuery();
    ~StatisticsQuery() override;
    virtual void SetObserver(StatisticsQueryObserver* observer) = 0;     // 9
    virtual int QueryRecCalendar(const RecCalendarRequest& request) = 0; // 10
    virtual int QueryRecSize(const RecSizeRequest& request) = 0;         // 11
    virtual int QueryRecDuration(const RecDurationRequest& request) = 0; // 12
    virtual int QueryRecDays(const RecDaysRequest& request) = 0;         // 13
    virtual int QueryTimeline(const TimelineRequest& request) = 0;       // 14
    virtual int QueryEvent(const EventRequest& request) = 0;             // 15
};

// Common part of every result.
class DROVIK_API QueryResult : public DatabaseUnknown {
public:
    QueryResult();
    ~QueryResult() override;
    virtual Query* GetQuery() = 0;  // 5
};

// Records played back, merged over streams by time.
class DROVIK_API ReadQueryResult : public QueryResult {
public:
    ReadQueryResult();
    ~ReadQueryResult() override;
    virtual int GetRecord(SerialBuffer& buffer) = 0;  // 6: the current record as a BlobRecord
    virtual int Next() = 0;                           // 7: 0, 100013, 100019, 100023
};

// Figures of one statistic; the records stay owned by the result.
class DROVIK_API StatisticsQueryResult : public QueryResult {
public:
    StatisticsQueryResult();
    ~StatisticsQueryResult() override;
    virtual int GetRecCalendar(const RecCalendarResult*& out) = 0;   // 6
    virtual int GetRecSize(const RecSizeResult*& out) = 0;           // 7
    virtual int GetRecDuration(const RecDurationResult*& out) = 0;   // 8
    virtual int GetRecDays(const uint64_t*& out) = 0;                // 9
    virtual int GetTimeline(const TimelineResult*& out) = 0;         // 10
    virtual int GetEvent(const EventResult*& out) = 0;               // 11
};

// Named by the family; not implemented by this library.
class DROVIK_API WriteQueryResult : public QueryResult {
public:
    WriteQueryResult();
    ~WriteQueryResult() override;
};

// ---- the archive tier --------------------------------------------------------------------------
// Where the archive tier keeps copies of the blocks: one bucket of an S3-compatible object store
// (path-style or virtual-host addressing, requests signed with AWS Signature V4). The keys are held
// in memory only and never logged or written to a file by the library.
struct ArchiveSettings {
    std::string endpoint;   // "http://127.0.0.1:7480" or "https://host:port", no path
    std::string bucket;     // the bucket; created when missing and the keys allow it
    std::string region;     // signing region; empty: "us-east-1"
    std::string accessKey;  // never logged
    std::string secretKey;  // never logged
    uint32_t pathStyle = 1; // 1: endpoint/bucket/key, 0: bucket.host/key
};

// What the archive holds and owes of one stream.
struct ArchiveStreamStatus {
    StreamId stream;
    uint64_t archivedBlocks = 0;  // blocks whose objects the store confirmed
    uint64_t archivedBytes = 0;
    int64_t archivedBegin = 0;    // ms; 0 when nothing is archived
    int64_t archivedEnd = 0;      // ms
    uint64_t pendingBlocks = 0;   // blocks waiting for their upload (archiving is behind by these)
    uint64_t pendingBytes = 0;
    uint64_t lostBlocks = 0;      // blocks reused or freed locally before their upload (each reported)
};

// The context of OnError kResultArchiveBlockLost (a pointer to it, valid during the call): the block
// that left the volume before the store confirmed its copy.
struct ArchiveLostBlock {
    StreamId stream;
    Guid volumeId;
    BlockId blockId = kNoBlock;
    int64_t begin = 0;  // ms
    int64_t end = 0;    // ms
    uint32_t freed = 0; // 0: reused by recording, 1: freed by retention
};

// The archive tier of the root (served by QueryInterface(IID_Archive)): blocks are copied to the
// object store before they are reused or freed by retention, and read queries, timelines and
// statistics reach into what was archived.
class DROVIK_API Archive : public DatabaseUnknown {
public:
    Archive();
    ~Archive() override;
    virtual int SetTarget(const ArchiveSettings& settings) = 0;               // 5
    virtual int ClearTarget() = 0;                                            // 6
    virtual int SetRetentionTime(uint64_t value) = 0;                         // 7: ms kept in the store; 0 keeps all
    virtual int GetRetentionTime(uint64_t* out) = 0;                          // 8
    virtual uint64_t GetStreamCount() = 0;                                    // 9: streams with an archive status
    virtual int GetStreamStatus(uint64_t index, ArchiveStreamStatus& out) = 0; // 10
    virtual int RestoreBlocks(const StreamId& stream, int64_t begin, int64_t end, uint64_t* restored) = 0;  // 11
};

// Interface identifiers recognised by the root's QueryInterface.
// {99F23582-C78D-4E05-86D5-367A7D64EEE3}
inline constexpr Guid IID_Mount{0x99F23582, 0xC78D, 0x4E05, 0x86, 0xD5, 0x36, 0x7A, 0x7D, 0x64, 0xEE, 0xE3};
// {8FA73FB2-9C45-482F-9532-E5EB6BA67567}
inline constexpr Guid IID_Cfg{0x8FA73FB2, 0x9C45, 0x482F, 0x95, 0x32, 0xE5, 0xEB, 0x6B, 0xA6, 0x75, 0x67};
// {8630E8E3-28C1-44B3-A214-583C774B43CC}
inline constexpr Guid IID_Upgrader{0x8630E8E3, 0x28C1, 0x44B3, 0xA2, 0x14, 0x58, 0x3C, 0x77, 0x4B, 0x43, 0xCC};
// {4DE8D107-9251-4C35-81AA-E40922CB0C58}
inline constexpr Guid IID_Recovery{0x4DE8D107, 0x9251, 0x4C35, 0x81, 0xAA, 0xE4, 0x09, 0x22, 0xCB, 0x0C, 0x58};
// {9E6ECE46-21DA-4F79-98D8-9A209E00BE5C}
inline constexpr Guid IID_WriteQuery{0x9E6ECE46, 0x21DA, 0x4F79, 0x98, 0xD8, 0x9A, 0x20, 0x9E, 0x00, 0xBE, 0x5C};
// {90BE5588-79DA-4C61-94D1-3AA60DDF074D}
inline constexpr Guid IID_ReadQuery{0x90BE5588, 0x79DA, 0x4C61, 0x94, 0xD1, 0x3A, 0xA6, 0x0D, 0xDF, 0x07, 0x4D};
// {8E2C7830-9263-4126-9948-AC9C69B78C39}
inline constexpr Guid IID_StatisticsQuery{0x8E2C7830, 0x9263, 0x4126, 0x99, 0x48, 0xAC, 0x9C, 0x69, 0xB7, 0x8C, 0x39};
// {678B7BA8-3D17-4595-99C2-143C1F582CB1}
inline constexpr Guid IID_Timeline{0x678B7BA8, 0x3D17, 0x4595, 0x99, 0xC2, 0x14, 0x3C, 0x1F, 0x58, 0x2C, 0xB1};
// {3B1F6C2E-7A4D-4E8B-9C05-D2A61F83B947}
inline constexpr Guid IID_Archive{0x3B1F6C2E, 0x7A4D, 0x4E8B, 0x9C, 0x05, 0xD2, 0xA6, 0x1F, 0x83, 0xB9, 0x47};

}  // namespace Drovik::Corvane
