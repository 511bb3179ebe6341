// Asks Corvane what it holds: records two pieces of one camera with a gap between them, then asks
// the statistics query for the recording span and the timeline, and plays everything back
// backward, newest record first.
//
//   corvane_queries [folder]    (default: a new folder in the temporary directory, removed after)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Platform/Database/Client.h"

namespace cv = Drovik::Corvane;
namespace client = Drovik::Corvane::Client;

constexpr uint16_t kDeltaFrame = 1;

class Events : public client::DatabaseObserverBase {
public:
    void OnVolumeMounted(cv::Database*, const cv::Guid&) override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++mounted_;
        changed_.notify_all();
    }
    void OnError(cv::Database*, uint32_t code, uint64_t) override {
        std::fprintf(stderr, "engine error %u: %ls\n", code, cv::ResultString(code));
    }
    // The context of a file error is the file's path, valid during the call.
    void OnFileError(cv::Database*, uint32_t code, uint64_t context) override {
        const auto* path = reinterpret_cast<const std::wstring*>(context);
        std::fprintf(stderr, "file error %u: %ls (%ls)\n", code, cv::ResultString(code), path ? path->c_str() : L"");
    }
    bool WaitMounted(int count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::minutes(1), [&] { return mounted_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int mounted_ = 0;
};

int Fail(const char* what, int code) {
    std::fprintf(stderr, "%s failed: %d (%ls)\n", what, code, cv::ResultString(code));
    return 1;
}

int Open(const client::Ref<cv::Database>& db, Events& events, cv::VolumeInfo& volume, int opened) {
    if (int rc = db->Initialize(64 << 20); rc != cv::kResultOk) return Fail("Initialize", rc);
    if (int rc = db->Start(); rc != cv::kResultOk) return Fail("Start", rc);
    auto mount = client::Query<cv::Mount>(db, cv::IID_Mount);
    if (!mount) return Fail("Mount", mount.code);
    if (int rc = mount->MountVolume(volume); rc != cv::kResultOk) return Fail("MountVolume", rc);
    if (!events.WaitMounted(opened)) return Fail("waiting for the volume", cv::kResultFailed);
    return 0;
}

// Records `seconds` at 25 frames per second from `begin`, a key frame every 25 frames. Record
// flags name the kind of a record for the statistics: 2 here for key frames, 1 for the others.
int Record(cv::WriteQuery* writer, const cv::StreamId& camera, int64_t begin, int seconds, int& recorded) {
    std::vector<uint8_t> key(6000, 0x4b), delta(900, 0x64);
    client::RecordBuilder frame(camera);
    for (int n = 0; n < 25 * seconds; ++n) {
        const bool isKey = n % 25 == 0;
        frame.ClearSections().Time(begin + n * 40).Flags(isKey ? 2 : 1);
        frame.AddFrame(isKey ? cv::kFrameKindKey : kDeltaFrame, isKey ? key : delta);
        const cv::BlobRecord* record = nullptr;
        // 104 here: the record is malformed, or larger than a third of the block size.
        if (int rc = frame.Build(record); rc != cv::kResultOk) return Fail("RecordBuilder", rc);
        int rc = writer->QueryStream(record);
        while (rc == cv::kResultQueueFull) rc = writer->QueryStream(record);  // back-pressure: offer again
        if (rc != cv::kResultOk) return Fail("QueryStream", rc);
        ++recorded;
    }
    return 0;
}

// Waits for the one delivery of a statistics query and keeps its result.
class Delivery : public client::StatisticsQueryObserverBase {
public:
    void OnRecDuration(cv::StatisticsQueryResult* r) override { Take(r); }
    void OnTimeline(cv::StatisticsQueryResult* r) override { Take(r); }
    cv::StatisticsQueryResult* Wait() {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait_for(hold, std::chrono::minutes(1), [&] { return result_.get() != nullptr; });
        return result_.get();
    }

private:
    void Take(cv::StatisticsQueryResult* r) {
        std::lock_guard<std::mutex> hold(mutex_);
        result_ = client::Retain(r);  // the result is only lent to the slot
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    client::Ref<cv::StatisticsQueryResult> result_;
};

// The recording span and the timeline of the camera's device.
int Statistics(const client::Ref<cv::Database>& db, const cv::StreamId& camera, int64_t& first, int64_t& last,
               int& ranges) {
    {
        auto query = client::Query<cv::StatisticsQuery>(db, cv::IID_StatisticsQuery);
        if (!query) return Fail("StatisticsQuery", query.code);
        Delivery delivery;
        query->SetObserver(&delivery);
        cv::RecDurationRequest request;
        request.Devices.insert(camera.guid);
        if (int rc = query->QueryRecDuration(request); rc != cv::kResultOk) return Fail("QueryRecDuration", rc);
        cv::StatisticsQueryResult* result = delivery.Wait();
        if (result == nullptr) return Fail("waiting for the span", cv::kResultFailed);
        const cv::RecDurationResult* span = nullptr;
        if (int rc = result->GetRecDuration(span); rc != cv::kResultOk) return Fail("GetRecDuration", rc);
        first = span->Begin;
        last = span->End;
        query->SetObserver(nullptr);
    }  // one query answers one request: a new one for the next
    auto query = client::Query<cv::StatisticsQuery>(db, cv::IID_StatisticsQuery);
    if (!query) return Fail("StatisticsQuery", query.code);
    Delivery delivery;
    query->SetObserver(&delivery);
    cv::TimelineRequest request;
    request.Devices.insert(camera.guid);
    request.From = first;
    request.To = last;
    if (int rc = query->QueryTimeline(request); rc != cv::kResultOk) return Fail("QueryTimeline", rc);
    cv::StatisticsQueryResult* result = delivery.Wait();
    if (result == nullptr) return Fail("waiting for the timeline", cv::kResultFailed);
    const cv::TimelineResult* timeline = nullptr;
    if (int rc = result->GetTimeline(timeline); rc != cv::kResultOk) return Fail("GetTimeline", rc);
    for (uint64_t i = 0; i < timeline->Count; ++i) {
        const cv::TimelineStreamEntry& entry = timeline->Streams[i];
        for (uint64_t k = 0; k < entry.Count; ++k) {
            const cv::TimelineRange& range = entry.Ranges[k];
            std::printf("range +%6lld .. +%6lld ms, record flags %u\n", static_cast<long long>(range.begin - first),
                        static_cast<long long>(range.end - first), range.flags);
            ++ranges;
        }
    }
    query->SetObserver(nullptr);
    return 0;
}

// Plays from `newest` back to `oldest`: BeginTime after EndTime, Forward 0. Counts the records and
// checks that each is older than the one before.
int PlayBackward(const client::Ref<cv::Database>& db, const cv::StreamId& camera, int64_t newest, int64_t oldest,
                 int& played) {
    auto query = client::Query<cv::ReadQuery>(db, cv::IID_ReadQuery);
    if (!query) return Fail("ReadQuery", query.code);
    client::ReadResultWaiter waiter;
    query->SetObserver(&waiter);
    cv::ReadCondition condition;
    condition.Streams.insert(camera);
    condition.BeginTime = newest + 1;  // the first record delivered lies before BeginTime
    condition.EndTime = oldest - 1;
    condition.Forward = 0;
    condition.Options = 1;
    const uint64_t runs = waiter.Runs();
    if (int rc = query->Execute(&condition); rc != cv::kResultOk) return Fail("Execute", rc);
    cv::ReadQueryResult* result = waiter.WaitAfter(runs, std::chrono::minutes(1));
    if (result == nullptr) return Fail("waiting for playback", cv::kResultFailed);
    cv::SerialBuffer buffer;
    int64_t previous = INT64_MAX;
    int rc = cv::kResultOk;
    for (; rc == cv::kResultOk; rc = result->Next()) {
        if (int got = result->GetRecord(buffer); got != cv::kResultOk) return Fail("GetRecord", got);
        client::RecordReader record;
        if (int bad = record.Open(buffer); bad != cv::kResultOk) return Fail("RecordReader", bad);
        if (record.Time() < oldest) break;
        if (record.Time() >= previous) return Fail("backward order", cv::kResultFailed);
        previous = record.Time();
        ++played;
    }
    if (rc != cv::kResultOk && rc != cv::kResultEndOfData) return Fail("Next", rc);
    return 0;
}

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const bool temporary = argc < 2;
    const fs::path folder = temporary ? fs::temp_directory_path() / ("corvane-queries-" + std::to_string(std::random_device{}()))
                                      : fs::path(argv[1]);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Fail("creating the folder", cv::kResultFailed);

    Events events;
    cv::VolumeInfo volume;
    volume.Path = folder.wstring();
    volume.Size = 256ull << 20;
    volume.AllAvs = 1;
    volume.RecType = 1;
    const cv::StreamId camera(cv::Guid::Generate(), 1);
    const int64_t begin = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() - 60000;
    int recorded = 0, played = 0, ranges = 0, rc = 0;
    int64_t first = 0, last = 0;
    {
        auto [db, created] = client::CreateDatabase(cv::kDatabaseModeOnDemand, 1);
        if (!db) return Fail("CreateDatabase", created);
        db->SetObserver(&events);
        rc = Open(db, events, volume, 1);
        if (rc == 0) {
            auto writer = client::Query<cv::WriteQuery>(db, cv::IID_WriteQuery);
            if (!writer) rc = Fail("WriteQuery", writer.code);
            if (rc == 0) rc = Record(writer.ref.get(), camera, begin, 2, recorded);
            // Ten seconds later, two seconds more: the timeline shows the gap.
            if (rc == 0) rc = Record(writer.ref.get(), camera, begin + 12000, 2, recorded);
        }
        db->Uninitialize(0);  // writes everything queued
        if (rc == 0) rc = Open(db, events, volume, 2);
        if (rc == 0) rc = Statistics(db, camera, first, last, ranges);
        if (rc == 0) std::printf("span +0 .. +%lld ms, %d timeline range(s)\n", static_cast<long long>(last - first), ranges);
        if (rc == 0) rc = PlayBackward(db, camera, last, first, played);
        db->Uninitialize(0);
    }
    if (temporary) fs::remove_all(folder, ec);
    if (rc != 0) return rc;
    std::printf("played back %d of %d records backward\n", played, recorded);
    const bool ok = first == begin && last == begin + 12000 + 49 * 40 && ranges >= 2 && played == recorded;
    return ok ? 0 : 1;
}
