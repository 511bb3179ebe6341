// Embeds Corvane: mounts a folder as a volume, records a few seconds of one camera, opens the
// database again and plays everything back, printing each record.
//
//   corvane_embed [folder]    (default: a new folder in the temporary directory, removed after)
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

constexpr uint16_t kDeltaFrame = 1;  // frame kinds other than key frames (2) are the client's own

// The root's events this program waits for or reports; every other slot keeps its empty default.
// The library calls these on its own threads.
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
    void OnFileError(cv::Database*, uint32_t code, uint64_t) override {
        std::fprintf(stderr, "file error %u: %ls\n", code, cv::ResultString(code));
    }
    // True once `count` volumes were mounted, false after a minute without.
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

// Initialises and starts the root, then mounts the folder: formatted the first time, taken over
// as it is afterwards.
int Open(const client::Ref<cv::Database>& db, Events& events, cv::VolumeInfo& volume, int opened) {
    if (int rc = db->Initialize(64 << 20); rc != cv::kResultOk) return Fail("Initialize", rc);
    if (int rc = db->Start(); rc != cv::kResultOk) return Fail("Start", rc);
    auto mount = client::Query<cv::Mount>(db, cv::IID_Mount);
    if (!mount) return Fail("Mount", mount.code);
    if (int rc = mount->MountVolume(volume); rc != cv::kResultOk) return Fail("MountVolume", rc);
    if (!events.WaitMounted(opened)) return Fail("waiting for the volume", cv::kResultFailed);
    return 0;
}  // the Mount holder gives its reference back here

// Records `seconds` of one camera at 25 frames per second, a key frame every 25 frames.
int Record(const client::Ref<cv::Database>& db, const cv::StreamId& camera, int64_t begin, int seconds,
           int& recorded) {
    auto writer = client::Query<cv::WriteQuery>(db, cv::IID_WriteQuery);
    if (!writer) return Fail("WriteQuery", writer.code);
    std::vector<uint8_t> key(6000), delta(900);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < delta.size(); ++i) delta[i] = static_cast<uint8_t>(i * 3);
    client::RecordBuilder frame(camera);
    for (int n = 0; n < 25 * seconds; ++n) {
        const bool isKey = n % 25 == 0;
        frame.ClearSections().Time(begin + n * 40).Flags(2);
        frame.AddFrame(isKey ? cv::kFrameKindKey : kDeltaFrame, isKey ? key : delta);  // payloads not copied
        const cv::BlobRecord* record = nullptr;
        if (int rc = frame.Build(record); rc != cv::kResultOk) return Fail("RecordBuilder", rc);
        if (int rc = writer->QueryStream(record); rc != cv::kResultOk) return Fail("QueryStream", rc);
        ++recorded;
    }
    return 0;
}

// Plays the camera back from `begin` to `end` and prints every record.
int Play(const client::Ref<cv::Database>& db, const cv::StreamId& camera, int64_t begin, int64_t end,
         int& played) {
    auto query = client::Query<cv::ReadQuery>(db, cv::IID_ReadQuery);
    if (!query) return Fail("ReadQuery", query.code);
    client::ReadResultWaiter waiter;
    query->SetObserver(&waiter);
    cv::ReadCondition condition;
    condition.Streams.insert(camera);
    condition.BeginTime = begin;
    condition.EndTime = end;
    condition.Forward = 1;
    condition.Options = 1;
    const uint64_t runs = waiter.Runs();
    if (int rc = query->Execute(&condition); rc != cv::kResultOk) return Fail("Execute", rc);
    cv::ReadQueryResult* result = waiter.WaitAfter(runs, std::chrono::minutes(1));
    if (result == nullptr) return Fail("waiting for playback", cv::kResultFailed);

    cv::SerialBuffer buffer;  // GetRecord writes each record into it, entries and payloads included
    int rc = cv::kResultOk;
    for (; rc == cv::kResultOk; rc = result->Next()) {
        if (int got = result->GetRecord(buffer); got != cv::kResultOk) return Fail("GetRecord", got);
        client::RecordReader record;
        if (int bad = record.Open(buffer); bad != cv::kResultOk) return Fail("RecordReader", bad);
        size_t bytes = 0;
        for (const cv::Section1Entry& entry : record.Section1()) bytes += client::PayloadOf(entry).size();
        std::printf("%4d  +%5lld ms  %-5s %5zu bytes\n", ++played, static_cast<long long>(record.Time() - begin),
                    record.IsKeyFrame() ? "key" : "delta", bytes);
    }
    if (rc != cv::kResultEndOfData) return Fail("Next", rc);
    return 0;
}  // the query goes, and its result with it

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const bool temporary = argc < 2;
    const fs::path folder = temporary ? fs::temp_directory_path() / ("corvane-embed-" + std::to_string(std::random_device{}()))
                                      : fs::path(argv[1]);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Fail("creating the folder", cv::kResultFailed);

    Events events;
    cv::VolumeInfo volume;
    volume.Path = folder.wstring();
    volume.Size = 256ull << 20;  // bytes the database may use
    volume.AllAvs = 1;           // every camera may record here
    volume.RecType = 1;
    const cv::StreamId camera(cv::Guid::Generate(), 1);
    const int64_t begin = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    int recorded = 0, played = 0, rc = 0;
    {
        auto [db, created] = client::CreateDatabase(cv::kDatabaseModeOnDemand, 1);
        if (!db) return Fail("CreateDatabase", created);
        db->SetObserver(&events);
        rc = Open(db, events, volume, 1);
        if (rc == 0) rc = Record(db, camera, begin, 2, recorded);
        db->Uninitialize(0);  // writes everything still queued; the kept services go
        std::printf("recorded %d records of camera %ls\n", recorded, camera.guid.ToString().c_str());
        if (rc == 0) rc = Open(db, events, volume, 2);
        if (rc == 0) rc = Play(db, camera, begin, begin + 2000, played);
        db->Uninitialize(0);
    }  // the root's holder gives the last reference back: the root goes
    if (temporary) fs::remove_all(folder, ec);
    if (rc != 0) return rc;
    std::printf("played back %d of %d records\n", played, recorded);
    return played == recorded ? 0 : 1;
}
