// A client's view: only the public headers and the shared library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Database/Client.h"
#include "Platform/Database/Database.h"

namespace {

using namespace Drovik::Corvane;

// Hears the life cycle and the configuration; every other slot keeps the face's empty default.
class Listener : public Drovik::Corvane::Client::DatabaseObserverBase {
public:
    // One list takes the events of both kinds, so a single comparison checks the text and the
    // order across life cycle and configuration.
    std::vector<std::string> heard;
    void OnInitialized(Database*) override { heard.push_back("initialized"); }
    void OnStarted(Database*) override { heard.push_back("started"); }
    void OnStopped(Database*) override { heard.push_back("stopped"); }
    void OnUninitialized(Database*) override { heard.push_back("uninitialized"); }
    void OnOverwriteModeChanged(Database*, uint32_t v) override { heard.push_back("overwrite " + std::to_string(v)); }
    void OnTimeSyncModeChanged(Database*, uint32_t v) override { heard.push_back("timesync " + std::to_string(v)); }
    void OnRetentionTimeChanged(Database*, uint64_t v) override { heard.push_back("retention " + std::to_string(v)); }
    void OnTimelineSwitchChanged(Database*, uint32_t v) override { heard.push_back("timeline " + std::to_string(v)); }
};

// The root, its Cfg and the calls of the bare interfaces, by hand: CreateDatabase, QueryInterface
// with dynamic_cast, Release.
TEST(PublicApi, EmbedCreateInitializeConfigureRelease) {
    // Declared ahead of the database because SetObserver gets its bare address: it must still
    // exist when Uninitialize sends the last events.
    Listener listener;
    Database* db = nullptr;
    ASSERT_EQ(CreateDatabase(db, kDatabaseModePreallocated, 42), kResultOk);
    // The caller starts with one reference, which the Release at the end gives back to reach 0.
    EXPECT_EQ(db->GetRef(), 1u);
    // Set before Initialize, or "initialized" would be missing from the list.
    db->SetObserver(&listener);
    ASSERT_EQ(db->Initialize(16 << 20), kResultOk);
    ASSERT_EQ(db->Start(), kResultOk);

    Unknown* out = nullptr;
    ASSERT_EQ(db->QueryInterface(IID_Cfg, out), kResultOk);
    // The cast only changes the view of the object and takes no reference. The one from
    // QueryInterface is given back through cfg.
    Cfg* cfg = dynamic_cast<Cfg*>(out);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->SetOverwriteMode(1), kResultOk);
    EXPECT_EQ(cfg->SetTimeSyncMode(2), kResultOk);
    EXPECT_EQ(cfg->SetRetentionTime(86400), kResultOk);
    EXPECT_EQ(cfg->SetTimelineSwitch(0), kResultOk);
    // Reaches 0 while db is still in use, so this count is separate from the root's.
    EXPECT_EQ(cfg->Release(), 0u);

    // Stop is never called here, yet "stopped" is expected before "uninitialized": Uninitialize
    // has to stop a started database itself.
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
    // The text form picked by 1 must be one that FromString accepts. ASSERT ends the test if
    // parsing fails, so an unset value is not compared.
    ASSERT_TRUE(back.FromString(g.ToString(1)));
    EXPECT_EQ(back, g);
}

}  // namespace
