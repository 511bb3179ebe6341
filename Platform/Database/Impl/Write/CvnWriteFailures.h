// WriteFailures: what the recording writer does about failures, apart from the writing itself.
//
// - Reports: a failed open, write or flush of a block file, and a failed save or flush of a block
//   table or last-block file, go to the error handler (OnFileError with the code and the file's
//   path) and to a level-2 log line.
// - Back-off: a stream whose batch could not be named waits (kRetryFirstMs, doubled after every
//   failure in a row, at most kRetryMaxMs) while the other streams are written, and is tried
//   again when its time has come; the wait ends once a batch of it is named.
// - Failing volumes: a batch that could not be named after a failure of its block files counts
//   against the volume of that failure, a named batch for its volume, once per volume and round
//   (the block allocator decides when a volume is left for new blocks and when it is back; both
//   are logged once, with the volume's path).
// - Drop episodes: a record the block writer consumed without storing it (while the stream waits
//   for a key frame) after the stream had stored one opens an episode, reported once with 100009;
//   the next stored record ends it with a level-2 line that counts the drops.
// - Refusal episodes: the first record refused because the queues are full reports 100037; the
//   next accepted record of the stream ends the episode with a level-2 line.
//
// Threads: the refusal episodes are guarded by the queues' lock (given at construction) and may
// be noted from any client thread; everything else belongs to the writer thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Write/CvnWriterTypes.h"

namespace Drovik::Corvane {

class WriteFailures {
public:
    WriteFailures(const WriterServices& services, Drovik::Cs& queueLock)
        : services_(services), queueLock_(queueLock) {}
    WriteFailures(const WriteFailures&) = delete;
    WriteFailures& operator=(const WriteFailures&) = delete;

    // ---- reports --------------------------------------------------------------------------------
    // A block file of `access` failed (1502 open, 1504 write, 1508 flush): reported with `path`;
    // the stream's volume is noted for the failing-volume count of this round.
    void ReportFileFailure(WriteAccess& access, int code, const std::wstring& path);
    void ReportFlushFailure(WriteAccess& access);
    // A block table or last-block file failed; `stream` may be the null stream (a volume's save).
    void ReportTableFailure(const StreamId& stream, int code, const std::wstring& path);

    // ---- back-off (writer thread) -----------------------------------------------------------------
    void BackOff(const StreamId& stream);
    // A batch of the stream was named: its wait is over.
    void EndBackOff(const StreamId& stream) { backoff_.erase(stream); }
    bool IsBackingOff(const StreamId& stream, uint64_t now) const;
    // The streams whose wait ended by `now`; they are tried again, their wait kept until a batch
    // of theirs is named.
    std::vector<StreamId> TakeDueStreams(uint64_t now);

    // ---- failing volumes (writer thread) ----------------------------------------------------------
    // The outcome of one stream's part of a round: `volume` is where its records went (null when
    // none), `written` how many it stored.
    void NoteBatchOutcome(const StreamId& stream, const Guid& volume, int written, bool notNamed);
    // At the end of a header phase: the volumes' counts go to the allocator.
    void NoteVolumeOutcomes();

    // ---- drop episodes (writer thread) ------------------------------------------------------------
    void NoteRecordOutcome(const StreamId& stream, const BlobRecord& record, const WriteAccess& access);
    void EndDropEpisodes();

    // ---- refusal episodes ---------------------------------------------------------------------------
    // REQUIRES the queues' lock. A record refused with `result`: true when this refusal opens an
    // episode of a full queue, to be reported (ReportQueueLimit) once the lock is released.
    bool NoteRefusal(const StreamId& stream, int result);
    // REQUIRES the queues' lock. A record accepted: the records refused in the episode it ends (0
    // when none was open).
    uint64_t EndRefusal(const StreamId& stream);
    // A record refused because the queues over all streams are full (takes the queues' lock).
    void NoteQueuesFull(const StreamId& stream);
    void ReportQueueLimit(const StreamId& stream);

    // The writer stops: every wait and noted failure is forgotten.
    void Clear();

private:
    struct Backoff {
        uint64_t due = 0;
        uint64_t delay = 0;
    };
    struct DropEpisode {
        bool stored = false;     // the stream stored a record since this writer started
        uint64_t dropped = 0;    // records dropped in the open episode (0: none open)
        int64_t firstTime = 0;   // time of its first dropped record
    };

    const WriterServices services_;
    Drovik::Cs& queueLock_;
    std::map<StreamId, Backoff> backoff_;         // writer thread
    std::map<StreamId, Guid> faulted_;            // writer thread: a stream's last failed volume
    std::set<Guid> roundFailed_;                  // writer thread
    std::set<Guid> roundNamed_;                   // writer thread
    std::map<StreamId, DropEpisode> drops_;       // writer thread
    std::map<StreamId, uint64_t> refused_;        // GUARDED_BY(queueLock_)
};

}  // namespace Drovik::Corvane
