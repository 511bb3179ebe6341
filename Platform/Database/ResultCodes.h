// Every result code of the library. 0 is success; internal queries answer 1 for found/done.
#pragma once

#include <cstdint>

#include "Platform/Bases/ResultString.h"

namespace Drovik::Corvane {

// The text of a result code (never null; "unknown result" for a code not listed here).
using Drovik::ResultString;

constexpr int kResultOk = 0;
constexpr int kResultFailed = 1;               // generic failure: unknown volume or index, no free-space figure
constexpr int kResultNoMemory = 102;           // allocation of an object or buffer failed
constexpr int kResultInvalidArgument = 104;    // invalid argument (mounting, records, conditions, requests)
constexpr int kResultNotSupported = 105;       // interface not supported by this object / not available
constexpr int kResultBusy = 118;               // the service's thread is already running
constexpr int kResultNotInitialized = 122;     // Start before Initialize
constexpr int kResultNotImplemented = 126;     // operation not implemented
constexpr int kResultNotPermitted = 127;       // not permitted in the current DatabaseMode / not implemented interface
constexpr int kResultOpenFailed = 1502;        // a database file could not be opened
constexpr int kResultShortFile = 1503;         // a database file is shorter than its header requires
constexpr int kResultWriteFailed = 1504;       // a database file could not be written completely
constexpr int kResultFlushFailed = 1508;       // what was written to a database file could not be made durable
constexpr int kResultSeekFailed = 1505;        // a seek inside a data file failed
constexpr int kResultBadHeader = 1507;         // a header or record is not valid
constexpr int kResultNotStarted = 1703;        // the stream has not started at a key frame yet
constexpr int kResultRecoveryReport = 100000;  // recovery: a finding or milestone
constexpr int kResultAlreadyMounted = 100001;  // a volume with the same path is already mounted
constexpr int kResultNoDiskSpace = 100002;     // the disk has less free space than the volume size
constexpr int kResultRootNotInitialized = 100003;  // root not initialised
constexpr int kResultUnknownInterface = 100005;    // unknown interface identifier
constexpr int kResultSchemaNotLoaded = 100006;     // block table used before it was loaded
constexpr int kResultBlockFull = 100007;           // the record does not fit into the block
constexpr int kResultBlockClosed = 100008;         // the block is marked full
constexpr int kResultTimeSyncDrop = 100009;        // clock change: record dropped
constexpr int kResultTimeSyncRestart = 100010;     // clock change: the stream starts its block anew
constexpr int kResultQueryBusy = 100011;           // statistics query running or already served
constexpr int kResultNoCurrentRecord = 100012;     // read result without a current reader
constexpr int kResultEndOfData = 100013;           // nothing more to read
constexpr int kResultNoPrevBlock = 100014;         // backward: the chain ends here
constexpr int kResultNoNextBlock = 100015;         // forward: the chain ends here
constexpr int kResultFileError = 100018;           // a block file error met by a background service
constexpr int kResultOverwritten = 100019;         // the block being read was reused by recording
constexpr int kResultDataMismatch = 100020;        // the data read is not the stream's (damaged or reused)
constexpr int kResultWrongResultKind = 100021;     // statistics accessor of another kind
constexpr int kResultNoExecutor = 100022;          // statistics query has no executor
constexpr int kResultStopping = 100023;            // the query's thread is being stopped
constexpr int kResultTimeSyncBegin = 100024;       // clock-change operation begins
constexpr int kResultTimeSyncEnd = 100027;         // clock-change operation ended
constexpr int kResultRecoveryProgress = 100034;    // recovery: progress position
constexpr int kResultQueueFull = 100037;           // record queues full
constexpr int kResultRecoverySteps = 100038;       // recovery: steps of the volume now starting
// OnError at a mount: a volume's block table or last-block file did not check out (a save cut off
// by a crash) and was rebuilt from the block files before the volume was used; the context points
// to the path (std::wstring) of the file rebuilt.
constexpr int kResultVolumeRebuilt = 100039;
// MountVolume: the volume's block table or last-block file does not check out and cannot be
// rebuilt here (a read-only root, or the rebuild failed); nothing is mounted.
constexpr int kResultVolumeDamaged = 100040;
// MountVolume: the volume is mounted for writing by another root (another process, or another root
// of this one) that holds its writer's lock; nothing is mounted. The log line names the holder's
// process id.
constexpr int kResultVolumeInUse = 100041;

// ---- the archive tier (object store) -------------------------------------------------------------
// OnError of the archiver: a block was reused by recording or freed by retention before its objects
// were confirmed by the store; its contents are gone from the volume and not in the archive. The
// context points to the ArchiveLostBlock (Platform/Database/Interfaces.h) naming stream, volume and
// block. Counted in ArchiveStreamStatus::lostBlocks.
constexpr int kResultArchiveBlockLost = 100042;
// The object store does not answer (connection refused, reset, timed out); archiving falls behind
// and retries with back-off.
constexpr int kResultArchiveUnreachable = 100043;
// The object store refuses the keys (wrong access key or secret, or no right on the bucket).
constexpr int kResultArchiveDenied = 100044;
// The bucket does not exist and could not be created with these keys.
constexpr int kResultArchiveNoBucket = 100045;
// An archived object differs from its catalogue entry (size or checksum): the store's copy is
// damaged; nothing of it is returned.
constexpr int kResultArchiveMismatch = 100046;
// An archive catalogue file or mirror is torn or damaged (its length, header or checksum).
constexpr int kResultArchiveCatalogueDamaged = 100047;
// This build has no object-store client (the archive tier is not built in).
constexpr int kResultArchiveNotBuiltIn = 100048;
// No archive target is set on the root.
constexpr int kResultArchiveNoTarget = 100049;
// The object store answered in a way the client cannot use.
constexpr int kResultArchiveBadAnswer = 100050;

}  // namespace Drovik::Corvane
