// What the playbacks that follow a recording look at in one store: the streams' spans in the block
// tables the recorder saves, and whether a recorder writes the store now. Read at most once per
// `every`, however many playbacks ask: each look reads every volume's table.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "CvnToolStore.h"

namespace Drovik::Corvane::Tool {

class StoreWatch {
public:
    struct Look {
        std::map<StreamId, Store::StreamSpan> spans;
        bool recording = false;  // a recorder holds the writer's lock of a volume
    };

    StoreWatch(const Store& store, std::chrono::milliseconds every) : store_(store), every_(every) {}

    // The newest look, taken now when the last one is older than `every`. Any thread.
    std::shared_ptr<const Look> Now();

private:
    const Store& store_;
    const std::chrono::milliseconds every_;
    std::mutex mutex_;  // held while a look is taken: the others wait for it instead of reading too
    std::shared_ptr<const Look> last_;
    std::chrono::steady_clock::time_point taken_{};
};

}  // namespace Drovik::Corvane::Tool
