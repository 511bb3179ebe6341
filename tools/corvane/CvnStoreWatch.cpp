#include "CvnStoreWatch.h"

namespace Drovik::Corvane::Tool {

std::shared_ptr<const StoreWatch::Look> StoreWatch::Now() {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - taken_ < every_) return last_;
    auto look = std::make_shared<Look>();
    // The recorder is asked after first: what it stored before it stopped is in the tables then.
    for (const StoreVolume& v : store_.VolumeList()) {
        uint64_t pid = 0;
        if (GetVolumeWriter(v.path, store_.Mode(), pid) == 1) look->recording = true;
    }
    std::string error;  // a table met in the middle of a save counts at the next look
    look->spans = store_.Streams(error);
    last_ = std::move(look);
    taken_ = now;
    return last_;
}

}  // namespace Drovik::Corvane::Tool
