#if defined(CORVANE_VIDEO)
#include "CvnServeFollow.h"

#include <algorithm>
#include <thread>

namespace Drovik::Corvane::Tool {

ServeFollow::ServeFollow(Store& store, std::vector<StreamId> streams, const std::atomic<bool>& stopping,
                         std::function<bool()> clientThere)
    : store_(store), streams_(std::move(streams)), stopping_(stopping), clientThere_(std::move(clientThere)) {}

int64_t ServeFollow::Newest() const {
    std::string error;  // a table met in the middle of a save counts at the next look
    const auto spans = store_.Streams(error);
    int64_t newest = 0;
    for (const StreamId& id : streams_) {
        const auto it = spans.find(id);
        if (it != spans.end()) newest = std::max(newest, it->second.last);
    }
    return newest;
}

bool ServeFollow::Recording() const {
    for (const StoreVolume& v : store_.VolumeList()) {
        uint64_t pid = 0;
        if (GetVolumeWriter(v.path, store_.Mode(), pid) == 1) return true;
    }
    return false;
}

bool ServeFollow::operator()(int64_t& to) {
    for (;;) {
        if (stopping_.load() || (clientThere_ && !clientThere_())) return false;
        // The recorder is asked after first: what it stored before it stopped is in the tables then.
        const bool recording = Recording();
        const auto now = std::chrono::steady_clock::now();
        if (recording) {
            recorderSeen_ = true;
            recorderLastSeen_ = now;
        }
        const int64_t newest = Newest();
        if (newest > to) {
            to = newest;
            return true;
        }
        if (!recording && (!recorderSeen_ || now - recorderLastSeen_ >= kAfterRecorder)) return false;
        std::this_thread::sleep_for(kLook);
    }
}

}  // namespace Drovik::Corvane::Tool
#endif
