/*
 * Blocks its caller in a poll loop: each turn tests for an end first, then compares the newest
 * stored time of the followed streams with the caller's position and sleeps when nothing moved.
 * The recorder's last sighting is kept between calls, so a new call does not restart the grace
 * period.
 */
#if defined(CORVANE_VIDEO)
#include "CvnServeFollow.h"

#include <algorithm>
#include <thread>

namespace Drovik::Corvane::Tool {

ServeFollow::ServeFollow(StoreWatch& watch, std::vector<StreamId> streams, const std::atomic<bool>& stopping,
                         std::function<bool()> clientThere)
    : watch_(watch), streams_(std::move(streams)), stopping_(stopping), clientThere_(std::move(clientThere)) {}

bool ServeFollow::operator()(int64_t& to) {
    for (;;) {
        if (stopping_.load() || (clientThere_ && !clientThere_())) return false;
        const std::shared_ptr<const StoreWatch::Look> look = watch_.Now();
        const auto now = std::chrono::steady_clock::now();
        if (look->recording) {
            recorderSeen_ = true;
            recorderLastSeen_ = now;
        }
        int64_t newest = 0;
        for (const StreamId& id : streams_) {
            const auto it = look->spans.find(id);
            if (it != look->spans.end()) newest = std::max(newest, it->second.last);
        }
        if (newest > to) {
            to = newest;
            return true;
        }
        // Tested after the newest time, so records stored just before the recorder stopped are
        // still handed out.
        if (!look->recording && (!recorderSeen_ || now - recorderLastSeen_ >= kAfterRecorder)) return false;
        std::this_thread::sleep_for(kLook);
    }
}

}  // namespace Drovik::Corvane::Tool
#endif
