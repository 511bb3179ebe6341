// A file environment per root: two roots in one process, each given its own environment
// (DatabaseImpl::SetFileEnv), keep every file of theirs to it. Each step a client takes on a root
// (mounting and formatting, recording, playback, a timeline collection, a statistics query, a
// recovery run, the life-cycle calls) goes through that root's environment only: the other root's
// and the process-wide one never see its volume. A fault environment given to one root leaves the
// other recording and playing back as usual.
//
// The writer binds the root's environment in its own entry points (WriteQueryImpl) and carries it
// to the workers of its flushers (WriteFlusher). The cases about the writer rely on that and on
// nothing the test binds; the case about the other services records its volumes beforehand and
// looks only at what comes after, so that it tests them apart from the writer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/CountingFileEnv.h"
#include "support/FaultFileEnv.h"
#include "support/PlaybackFixture.h"
#include "support/RecordingObserver.h"
#include "support/StatisticsObserver.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;
using Drovik::FileEnv;
using Drovik::FileEnvScope;

constexpr uint32_t kMarker = 0x10000;      // flags of a stream's last record: reported once written
constexpr size_t kRecords = 40;            // per recording, 40 ms apart, a key frame every 10
constexpr std::chrono::seconds kWait{30};  // bound of every wait that must succeed

template <class T>
T* Ask(Database* db, const Drovik::Guid& id) {
    Unknown* out = nullptr;
    if (db->QueryInterface(id, out) != kResultOk) return nullptr;
    return dynamic_cast<T*>(out);
}

// One root with its own folder, observer and file environment. The volume's folder is named
// after the root, so that a path tells whose file it is.
class RootOnEnv {
public:
    RootOnEnv(const std::wstring& volumeName, FileEnv* env, int64_t firstTime)
        : volumeName_(volumeName), env_(env), stream_(Drovik::Guid::Generate(), 1), nextTime_(firstTime) {
        EXPECT_EQ(CreateDatabase(db_, kDatabaseModePreallocated, 1), kResultOk);
        if (db_ != nullptr) db_->SetObserver(&observer_);
    }
    ~RootOnEnv() {
        Stop();
        if (db_ != nullptr) db_->Release();
    }
    RootOnEnv(const RootOnEnv&) = delete;
    RootOnEnv& operator=(const RootOnEnv&) = delete;

    DatabaseImpl* impl() const { return static_cast<DatabaseImpl*>(db_); }
    RecordingObserver& observer() { return observer_; }
    const std::wstring& volumeName() const { return volumeName_; }
    const StreamId& stream() const { return stream_; }
    const VolumeInfo& volume() const { return volume_; }

    // SetFileEnv, Initialize and Start; the volume service is asked for.
    void Start() {
        ASSERT_EQ(impl()->SetFileEnv(env_), kResultOk);
        ASSERT_EQ(db_->Initialize(64ull << 20), kResultOk);
        ASSERT_EQ(db_->Start(), kResultOk);
        mount_ = Ask<Mount>(db_, IID_Mount);
        ASSERT_NE(mount_, nullptr);
    }
    // Gives the volume service back and uninitialises (everything queued is written).
    void Stop() {
        if (mount_ != nullptr) mount_->Release();
        mount_ = nullptr;
        if (db_ != nullptr) db_->Uninitialize(0);
    }

    // A new volume of the smallest size, formatted on the volume service's thread.
    void MountNew() {
        volume_ = VolumeInfo{};
        volume_.Path = dir_.Sub(volumeName_);
        std::filesystem::create_directories(std::filesystem::path(volume_.Path));
        volume_.Size = mount_->GetMinVolumeSize();
        volume_.AllAvs = 1;
        volume_.RecType = 7;
        volume_.MaxBlobDataSizeBytes = kBlockSize32MiB;
        ASSERT_EQ(mount_->MountVolume(volume_), kResultOk);
        ASSERT_TRUE(WaitMounted(++mounts_));
    }
    // The same volume again after a restart: taken over at once.
    void MountAgain() {
        VolumeInfo again = volume_;
        ASSERT_EQ(mount_->MountVolume(again), kResultOk);
        ASSERT_TRUE(WaitMounted(++mounts_));
    }

    // Queues kRecords records of the root's stream and waits until the writer has written the
    // last one. With `bindForWriter` the writer is asked for and fed inside a scope of the
    // root's environment, so that its thread is started in it whether or not the writer binds
    // the environment itself.
    void Record(bool bindForWriter) {
        const FileEnvScope scope(bindForWriter ? env_ : FileEnv::Bound());
        WriteQuery* writer = Ask<WriteQuery>(db_, IID_WriteQuery);
        ASSERT_NE(writer, nullptr);
        BlobRecordBuilder b(stream_);
        for (size_t i = 0; i < kRecords; ++i) {
            b.Clear().Time(nextTime_).Flags(i + 1 == kRecords ? kMarker : 2);
            if (i % 10 == 0) b.KeyFrame(2000, static_cast<uint32_t>(i)); else b.DeltaFrame(1000, static_cast<uint32_t>(i));
            ASSERT_EQ(writer->QueryStream(b.Build().get()), kResultOk);
            nextTime_ += 40;
        }
        recorded_ += kRecords;
        writer->Release();
    }
    bool WaitWritten() {
        return observer_.WaitFor(
            [&](const ObservedEvent& e) {
                return e.name == "OnStreamStateChanged" && e.stream == stream_ && e.value == kMarker;
            },
            1, kWait);
    }
    // Plays the stream back from its first record to its last: the records delivered.
    size_t Play() {
        ReadQuery* query = Ask<ReadQuery>(db_, IID_ReadQuery);
        EXPECT_NE(query, nullptr);
        if (query == nullptr) return 0;
        ResultWaiter waiter;
        query->SetObserver(&waiter);
        const ReadCondition condition = Condition({stream_}, 1, INT64_MAX - 1);
        size_t played = 0;
        EXPECT_EQ(query->Execute(&condition), kResultOk);
        if (waiter.WaitFor(1, kWait)) {
            const Playback p = ReadAll(waiter.Last());
            EXPECT_TRUE(p.getCodes.empty()) << "a record could not be read";
            EXPECT_EQ(p.endCode, kResultEndOfData);
            played = p.records.size();
        } else {
            ADD_FAILURE() << "the read query did not deliver";
        }
        query->Release();
        return played;
    }
    size_t recorded() const { return recorded_; }

    void CollectTimeline() {
        Timeline* timeline = Ask<Timeline>(db_, IID_Timeline);
        ASSERT_NE(timeline, nullptr);
        ASSERT_EQ(timeline->StartCollect(), kResultOk);
        EXPECT_TRUE(WaitUntil([&] { return timeline->GetCollectState() == 3; }, kWait));
        timeline->Release();
    }
    void QueryEvents() {
        StatisticsQuery* query = Ask<StatisticsQuery>(db_, IID_StatisticsQuery);
        ASSERT_NE(query, nullptr);
        StatisticsObserver delivered;
        query->SetObserver(&delivered);
        EventRequest request;
        request.Device = stream_.guid;
        request.From = 1;
        request.To = INT64_MAX - 1;
        request.Value2 = 1;
        EXPECT_EQ(query->QueryEvent(request), kResultOk);
        EXPECT_TRUE(delivered.WaitFor(1, kWait));
        query->Release();
    }
    // A check-only verification of the volume, waited for to its end.
    void Verify() {
        Recovery* recovery = Ask<Recovery>(db_, IID_Recovery);
        ASSERT_NE(recovery, nullptr);
        recovery->SetCheckOnly(1);
        ASSERT_EQ(recovery->VerifyVolume(volume_.VolumeId), kResultOk);
        EXPECT_TRUE(observer_.WaitFor(
            [](const ObservedEvent& e) { return e.name == "OnRecoveryEvent" && e.record.Event == kEventVerifyEnd; },
            ++verifications_, kWait));
        EXPECT_TRUE(WaitUntil([&] { return recovery->GetState() == 3; }, kWait));
        recovery->Release();
    }
    // Errors the root reported to its client.
    size_t Errors() const { return observer_.Count("OnError") + observer_.Count("OnFileError"); }

private:
    bool WaitMounted(size_t count) {
        return observer_.WaitFor(
            [&](const ObservedEvent& e) { return e.name == "OnVolumeMounted" && e.guid == volume_.VolumeId; }, count,
            kWait);
    }

    TempDir dir_;
    std::wstring volumeName_;
    FileEnv* env_;
    RecordingObserver observer_;
    Database* db_ = nullptr;
    Mount* mount_ = nullptr;
    VolumeInfo volume_;
    StreamId stream_;
    int64_t nextTime_;
    size_t recorded_ = 0;
    size_t mounts_ = 0;
    size_t verifications_ = 0;
};

// Settings of the process for both roots: sparse block files, the volume list file in a
// temporary folder; the process-wide environment counts whatever reaches it.
class FileEnvPerRootTest : public ::testing::Test {
protected:
    FileEnvPerRootTest() : previousSparse_(Drovik::GetSparseFiles()) {
        std::filesystem::create_directories(std::filesystem::path(moduleDir_.wpath()));
        Drovik::SetModuleDirOverride(moduleDir_.wpath());
        Drovik::SetSparseFiles(true);
    }
    ~FileEnvPerRootTest() override {
        Drovik::SetSparseFiles(previousSparse_);
        Drovik::SetModuleDirOverride(L"");
    }

    // Nothing of either root's volume went anywhere but through its own environment.
    void ExpectSeparated(const std::string& step) {
        EXPECT_EQ(processWide_.Operations(L"volA"), 0u) << step << ": root A's files reached the process-wide environment";
        EXPECT_EQ(processWide_.Operations(L"volB"), 0u) << step << ": root B's files reached the process-wide environment";
        EXPECT_EQ(envB_.Operations(L"volA"), 0u) << step << ": root A's files reached root B's environment";
        EXPECT_EQ(envA_.Operations(L"volB"), 0u) << step << ": root B's files reached root A's environment";
    }
    // Runs `step` on `root`, which must reach the root's volume through `env`.
    void Step(const std::string& what, RootOnEnv& root, CountingFileEnv& env, const std::function<void()>& step) {
        const uint64_t before = env.Operations(root.volumeName());
        step();
        EXPECT_GT(env.Operations(root.volumeName()), before) << what << ": nothing reached the root's environment";
        ExpectSeparated(what);
    }
    void ResetCounts() {
        processWide_.Reset();
        envA_.Reset();
        envB_.Reset();
    }
    // Records on both roots, then restarts them, so that everything is on disk for what follows.
    void RecordAndRestart(RootOnEnv& a, RootOnEnv& b, bool bindForWriter) {
        Step("recording on A", a, envA_, [&] {
            a.Record(bindForWriter);
            ASSERT_TRUE(a.WaitWritten());
        });
        Step("recording on B", b, envB_, [&] {
            b.Record(bindForWriter);
            ASSERT_TRUE(b.WaitWritten());
        });
        for (auto [root, env] : {std::pair{&a, &envA_}, std::pair{&b, &envB_}}) {
            Step(std::string("restarting ") + (root == &a ? "A" : "B"), *root, *env, [root = root] {
                root->Stop();
                root->Start();
                root->MountAgain();
            });
        }
    }

    TempDir moduleDir_;
    bool previousSparse_;
    CountingFileEnv processWide_;  // installed as the process-wide environment
    CountingFileEnv envA_{FileEnv::Platform()};
    CountingFileEnv envB_{FileEnv::Platform()};
};

// Every service a client reaches on root A works through A's environment only, and B's through
// B's, while both roots live side by side.
TEST_F(FileEnvPerRootTest, EachRootsServicesGoThroughItsOwnEnvironmentOnly) {
    RootOnEnv a(L"volA", &envA_, Utc(2024, 3, 1, 8));
    RootOnEnv b(L"volB", &envB_, Utc(2024, 3, 1, 9));
    a.Start();
    b.Start();
    ExpectSeparated("starting");
    Step("mounting and formatting on A", a, envA_, [&] { a.MountNew(); });
    Step("mounting and formatting on B", b, envB_, [&] { b.MountNew(); });

    // Recorded volumes, the writer's own way through the environments left aside: the writer
    // is started in a scope of the root's environment, and what it did is forgotten.
    for (RootOnEnv* root : {&a, &b}) {
        root->Record(/*bindForWriter=*/true);
        ASSERT_TRUE(root->WaitWritten());
        root->Stop();
    }
    ResetCounts();

    for (auto [root, env] : {std::pair{&a, &envA_}, std::pair{&b, &envB_}}) {
        const std::string name = root == &a ? " on A" : " on B";
        Step("initialising again and mounting the recorded volume" + name, *root, *env, [root = root] {
            root->Start();
            root->MountAgain();
        });
        Step("playback" + name, *root, *env, [&, root = root] { EXPECT_EQ(root->Play(), root->recorded()); });
        Step("timeline collection" + name, *root, *env, [root = root] { root->CollectTimeline(); });
        Step("statistics query" + name, *root, *env, [root = root] { root->QueryEvents(); });
        Step("recovery" + name, *root, *env, [root = root] { root->Verify(); });
    }
    a.Stop();
    b.Stop();
    ExpectSeparated("uninitialising");
    EXPECT_EQ(a.Errors(), 0u);
    EXPECT_EQ(b.Errors(), 0u);
}

// The writer of each root, started by the client's first record on a thread that binds nothing,
// writes through its root's environment only. Needs WriteQueryImpl's entry points to bind the
// root's environment.
TEST_F(FileEnvPerRootTest, EachRootsWriterGoesThroughItsOwnEnvironmentOnly) {
    RootOnEnv a(L"volA", &envA_, Utc(2024, 3, 1, 8));
    RootOnEnv b(L"volB", &envB_, Utc(2024, 3, 1, 9));
    a.Start();
    b.Start();
    a.MountNew();
    b.MountNew();
    RecordAndRestart(a, b, /*bindForWriter=*/false);
    EXPECT_GT(envA_.BytesWritten(L"volA"), 0u);
    EXPECT_GT(envB_.BytesWritten(L"volB"), 0u);
    EXPECT_EQ(a.Play(), a.recorded());
    EXPECT_EQ(b.Play(), b.recorded());
    ExpectSeparated("playback");
}

// Root A's writes fail from the moment both volumes are formatted: A hears of it, B records and
// plays back as if nothing happened. Needs WriteQueryImpl's entry points to bind the root's
// environment (A's writer must meet A's faults).
TEST_F(FileEnvPerRootTest, AFailingWriterEnvironmentOfOneRootLeavesTheOtherRecording) {
    FaultFileEnv faultsA(FileEnv::Platform());
    RootOnEnv a(L"volA", &faultsA, Utc(2024, 3, 1, 8));
    RootOnEnv b(L"volB", &envB_, Utc(2024, 3, 1, 9));
    a.Start();
    b.Start();
    a.MountNew();
    b.MountNew();
    faultsA.FailAll(FaultOp::kWrite);

    a.Record(/*bindForWriter=*/false);
    b.Record(/*bindForWriter=*/false);
    ASSERT_TRUE(b.WaitWritten());
    EXPECT_TRUE(a.observer().WaitFor(
        [](const ObservedEvent& e) { return e.name == "OnFileError" && e.value == kResultWriteFailed; }, 1, kWait))
        << "root A's writer never met the faults of its environment";
    EXPECT_GT(faultsA.InjectedFaults(), 0);
    EXPECT_EQ(b.Errors(), 0u);

    b.Stop();
    b.Start();
    b.MountAgain();
    EXPECT_EQ(b.Play(), b.recorded());
    EXPECT_EQ(b.Errors(), 0u);
    EXPECT_EQ(envB_.Operations(L"volA"), 0u);
    EXPECT_EQ(processWide_.Operations(L"volB"), 0u);
    // Let A write what it holds before it goes.
    faultsA.ClearFaults();
    a.Stop();
}

// The environment is a setting made before Initialize: refused while the root is initialised
// (the one in use stays), free again after Uninitialize; null is the process-wide environment.
TEST_F(FileEnvPerRootTest, TheEnvironmentIsSetBeforeInitializeOnly) {
    RootOnEnv a(L"volA", &envA_, Utc(2024, 3, 1, 8));
    a.Start();
    EXPECT_EQ(a.impl()->SetFileEnv(&envB_), kResultNotPermitted);
    EXPECT_EQ(a.impl()->SetFileEnv(nullptr), kResultNotPermitted);
    EXPECT_EQ(a.impl()->GetFileEnv(), &envA_);
    a.MountNew();
    EXPECT_GT(envA_.Operations(L"volA"), 0u);
    EXPECT_EQ(envB_.Operations(L"volA"), 0u) << "the refused environment was used";

    a.Stop();
    ASSERT_EQ(a.impl()->SetFileEnv(nullptr), kResultOk);
    EXPECT_EQ(a.impl()->GetFileEnv(), nullptr);
    ASSERT_EQ(a.impl()->Initialize(64ull << 20), kResultOk);
    Mount* mount = Ask<Mount>(a.impl(), IID_Mount);
    ASSERT_NE(mount, nullptr);
    VolumeInfo again = a.volume();
    const uint64_t before = envA_.Operations(L"volA");
    ASSERT_EQ(mount->MountVolume(again), kResultOk);
    EXPECT_GT(processWide_.Operations(L"volA"), 0u) << "null must mean the process-wide environment";
    EXPECT_EQ(envA_.Operations(L"volA"), before);
    mount->Release();
}

}  // namespace
