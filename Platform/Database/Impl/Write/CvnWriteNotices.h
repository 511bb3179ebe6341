// WriteNotices: what the recording writer tells others: the writer state and the stream states
// (to the root's observer), new blocks handed out, and blocks whose timeline changed (to the
// timeline store).
//
// Writer state: 0 idle, 1 recording, 2 stopped because every volume is full and the overwrite
// mode does not allow reuse, 3 recording by reusing the oldest blocks. A state or a stream state
// is sent only when it changed.
//
// Threads: the writer state and the last state sent per stream are guarded by the queues' lock
// (given at construction); the observer is called without it, except that a stream state may be
// reported by a caller that holds it (QueryStream: lock order the queues' lock, then the root's).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Write/CvnWriterTypes.h"

namespace Drovik::Corvane {

class WriteQueryImplObserver;

class WriteNotices {
public:
    WriteNotices(const WriterServices& services, Drovik::Cs& queueLock) : services_(services), queueLock_(queueLock) {}
    WriteNotices(const WriteNotices&) = delete;
    WriteNotices& operator=(const WriteNotices&) = delete;

    // The root's observer (not owned); null sends no notices. Set before the writer thread runs.
    void SetObserver(WriteQueryImplObserver* observer) { observer_ = observer; }

    uint32_t GetWriteState();
    void SetWriteState(uint32_t state);
    // After a stream's part of a round: the writer state that `written` records stored (or none)
    // mean under the root's overwrite mode.
    void UpdateWriteState(int written);
    void ReportStreamState(const StreamId& stream, int64_t time, uint32_t state);
    void NotifyBlockAllocated(const StreamId& stream, const Guid& volumeId, BlockId blockId, int overwritten);
    // The timeline store reloads (`add` 1) or takes note of (0) the block's timeline file.
    void NotifyTimeline(const Guid& volumeId, const std::wstring& btlPath, uint32_t add);

private:
    const WriterServices services_;
    Drovik::Cs& queueLock_;
    WriteQueryImplObserver* observer_ = nullptr;
    uint32_t writeState_ = kWriterStateIdle;         // GUARDED_BY(queueLock_)
    std::map<StreamId, uint32_t> reportedStates_;   // GUARDED_BY(queueLock_)
};

}  // namespace Drovik::Corvane
