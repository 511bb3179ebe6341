// How `serve` follows a stream still being recorded (play): after playback reached what is stored,
// it looks at the block tables the recorder saves (five times a second, through the store's watch)
// until a newer record of the stream is stored, and ends the response when the recorder has stopped and nothing new came
// since, when the client has gone, or when the server stops.
#pragma once
#if defined(CORVANE_VIDEO)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "CvnStoreWatch.h"

namespace Drovik::Corvane::Tool {

class ServeFollow {
public:
    // How long after the recorder's stop the follower keeps looking for what it wrote last.
    static constexpr std::chrono::milliseconds kAfterRecorder{2000};
    static constexpr std::chrono::milliseconds kLook{200};

    // `watch`: the store's looks (shared by its followers, taken every kLook); `streams`: what the
    // playback sends; `stopping`: the server's stop; `clientThere`: false once the client has gone.
    // All outlive the follower.
    ServeFollow(StoreWatch& watch, std::vector<StreamId> streams, const std::atomic<bool>& stopping,
                std::function<bool()> clientThere);

    // Waits until a record of the streams newer than `to` is stored: true with `to` set to the
    // newest. False at once when no recorder writes the store and none did during this playback
    // (a finished recording ends where it ends); false when the recorder has stopped and nothing
    // new came for kAfterRecorder since it was last seen, the client has gone or the server stops.
    bool operator()(int64_t& to);

private:
    StoreWatch& watch_;
    std::vector<StreamId> streams_;
    const std::atomic<bool>& stopping_;
    std::function<bool()> clientThere_;
    bool recorderSeen_ = false;
    std::chrono::steady_clock::time_point recorderLastSeen_{};
};

}  // namespace Drovik::Corvane::Tool
#endif
