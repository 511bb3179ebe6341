// A client's view: only the umbrella header and the shared library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Database/Database.h"

namespace {

using namespace Drovik::Corvane;

class Listener : public DatabaseObserver {
public:
    std::vector<std::string> heard;
    void OnInitialized(Database*) override { heard.push_back("initialized"); }
    void OnStarted(Database*) override { heard.push_back("started"); }
    void OnStopped(Database*) override { heard.push_back("stopped"); }
    void OnUninitialized(Database*) override { heard.push_back("uninitialized"); }
    void OnOverwriteModeChanged(Database*, uint32_t v) override { heard.push_back("overwrite " + std::to_string(v)); }
    void OnWriterStateChanged(Database*, uint32_t) override {}
    void OnStreamStateChanged(Database*, const StreamId&, void*, uint32_t) override {}
    void OnTimeSyncModeChanged(Database*, uint32_t v) override { heard.push_back("timesync " + std::to_string(v)); }
    void OnRetentionTimeChanged(Database*, uint64_t v) override { heard.push_back("retention " + std::to_string(v)); }
    void OnTimelineSwitchChanged(Database*, uint32_t v) override { heard.push_back("timeline " + std::to_string(v)); }
    void OnVolumesChanged(Database*) override {}
    void OnVolumeMounted(Database*, const Guid&) override {}
    void OnVolumeUnmounted(Database*, const Guid&) override {}
    void OnError(Database*, uint32_t, uint64_t) override {}
    void OnFileError(Database*, uint32_t, uint64_t) override {}
    void OnBlockOverwritten(Database*, const StreamId&, const Guid&) override {}
    void OnReserved(Database*) override {}
    void OnTimeSync(Database*, const StreamId&, int64_t, uint32_t, uint32_t) override {}
    void OnRecoveryEvent(Database*, uint32_t, uint64_t, const RecoveryRecord&) override {}
};

TEST(PublicApi, EmbedCreateInitializeConfigureRelease) {
    Listener listener;
    Database* db = nullptr;
    ASSERT_EQ(CreateDatabase(db, kDatabaseModePreallocated, 42), kResultOk);
    EXPECT_EQ(db->GetRef(), 1u);
    db->SetObserver(&listener);
    ASSERT_EQ(db->Initialize(16 << 20), kResultOk);
    ASSERT_EQ(db->Start(), kResultOk);

    Unknown* out = nullptr;
    ASSERT_EQ(db->QueryInterface(IID_Cfg, out), kResultOk);
    Cfg* cfg = dynamic_cast<Cfg*>(out);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->SetOverwriteMode(1), kResultOk);
    EXPECT_EQ(cfg->SetTimeSyncMode(2), kResultOk);
    EXPECT_EQ(cfg->SetRetentionTime(86400), kResultOk);
    EXPECT_EQ(cfg->SetTimelineSwitch(0), kResultOk);
    EXPECT_EQ(cfg->Release(), 0u);

    db->Uninitialize(0);
    EXPECT_EQ(db->Release(), 0u);
    const std::vector<std::string> expected = {"initialized", "started",      "overwrite 1",
                                               "timesync 2",  "retention 86400", "timeline 0",
                                               "stopped",     "uninitialized"};
    EXPECT_EQ(listener.heard, expected);
    EXPECT_EQ(GetDatabaseVersion(), 1u);
    EXPECT_EQ(GetDatabaseFileFormatVersion(), 1u);
}

TEST(PublicApi, GuidTextRoundTrip) {
    Guid g = Guid::Generate();
    EXPECT_FALSE(g.IsNull());
    Guid back;
    ASSERT_TRUE(back.FromString(g.ToString(1)));
    EXPECT_EQ(back, g);
}

}  // namespace
