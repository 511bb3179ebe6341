// The configuration accessor: getters, setters, mode rules and notifications.
#include <gtest/gtest.h>

#include "Platform/Database/Database.h"
#include "support/RecordingObserver.h"

namespace {

using namespace Drovik::Corvane;
using CorvaneTest::RecordingObserver;

// Each test calls Open with a mode, which builds a root, initializes it and fetches one accessor;
// the test then drives the setters and reads back values or recorded events. TearDown gives both
// references back and skips whatever is still null.
class CfgTest : public ::testing::Test {
protected:
    void Open(uint32_t mode) {
        ASSERT_EQ(CreateDatabase(db_, static_cast<DatabaseMode>(mode), 1), kResultOk);
        // Attached before Initialize, so the recorder also catches the start-up event that Clear
        // drops below. Tests that index events from 0 rely on that Clear.
        db_->SetObserver(&observer_);
        ASSERT_EQ(db_->Initialize(0), kResultOk);
        Unknown* out = nullptr;
        ASSERT_EQ(db_->QueryInterface(IID_Cfg, out), kResultOk);
        // The cast checks that the returned object really is a Cfg and leaves the count alone, so
        // cfg_ takes over the one reference QueryInterface gave.
        cfg_ = dynamic_cast<Cfg*>(out);
        ASSERT_NE(cfg_, nullptr);
        observer_.Clear();
    }
    void TearDown() override {
        if (cfg_) cfg_->Release();
        if (db_) db_->Release();
    }
    Database* db_ = nullptr;
    Cfg* cfg_ = nullptr;
    RecordingObserver observer_;
};

TEST_F(CfgTest, FreshValues) {
    Open(kDatabaseModePreallocated);
    // Each start value differs from the expected one, so a getter that reported success without
    // writing would be caught.
    uint64_t options = 1, retention = 0;
    uint32_t overwrite = 1, timeSync = 1;
    EXPECT_EQ(cfg_->GetOptions(&options), kResultOk);
    EXPECT_EQ(cfg_->GetOverwriteMode(&overwrite), kResultOk);
    EXPECT_EQ(cfg_->GetTimeSyncMode(&timeSync), kResultOk);
    EXPECT_EQ(cfg_->GetRetentionTime(&retention), kResultOk);
    EXPECT_EQ(options, 0u);
    EXPECT_EQ(overwrite, 0u);
    EXPECT_EQ(timeSync, 0u);
    // All 64 bits set, the largest uint64_t. Zero can't mean "never set", because it is a value a
    // client may store.
    EXPECT_EQ(retention, ~uint64_t{0});
}

TEST_F(CfgTest, ValuesLiveInTheRootNotInTheAccessor) {
    Open(kDatabaseModePreallocated);
    ASSERT_EQ(cfg_->SetOptions(5), kResultOk);
    ASSERT_EQ(cfg_->SetOverwriteMode(1), kResultOk);
    Unknown* out = nullptr;
    // A second accessor from the same root must see what the first one wrote.
    ASSERT_EQ(db_->QueryInterface(IID_Cfg, out), kResultOk);
    Cfg* other = dynamic_cast<Cfg*>(out);
    uint64_t options = 0;
    uint32_t overwrite = 0;
    other->GetOptions(&options);
    other->GetOverwriteMode(&overwrite);
    EXPECT_EQ(options, 5u);
    EXPECT_EQ(overwrite, 1u);
    // TearDown knows only cfg_, so this extra reference is given back here.
    other->Release();
    EXPECT_EQ(observer_.Count("OnOverwriteModeChanged"), 1u);  // SetOptions notifies nobody
}

// Eight calls give four events. The repeated call still returns kResultOk, so the result doesn't
// tell a caller whether anything changed.
TEST_F(CfgTest, SameValueTwiceNotifiesOnce) {
    Open(kDatabaseModePreallocated);
    EXPECT_EQ(cfg_->SetOverwriteMode(1), kResultOk);
    EXPECT_EQ(cfg_->SetOverwriteMode(1), kResultOk);
    EXPECT_EQ(cfg_->SetTimeSyncMode(2), kResultOk);
    EXPECT_EQ(cfg_->SetTimeSyncMode(2), kResultOk);
    EXPECT_EQ(cfg_->SetRetentionTime(3600), kResultOk);
    EXPECT_EQ(cfg_->SetRetentionTime(3600), kResultOk);
    // Zero is used because setting 1 on a fresh root counts as no change and would send nothing.
    EXPECT_EQ(cfg_->SetTimelineSwitch(0), kResultOk);
    EXPECT_EQ(cfg_->SetTimelineSwitch(0), kResultOk);
    auto events = observer_.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, "OnOverwriteModeChanged");
    EXPECT_EQ(events[0].value, 1u);
    EXPECT_EQ(events[1].name, "OnTimeSyncModeChanged");
    EXPECT_EQ(events[1].value, 2u);
    EXPECT_EQ(events[2].name, "OnRetentionTimeChanged");
    EXPECT_EQ(events[2].value, 3600u);
    EXPECT_EQ(events[3].name, "OnTimelineSwitchChanged");
    EXPECT_EQ(events[3].value, 0u);
}

TEST_F(CfgTest, RetentionZeroIsStoredAndNotified) {
    Open(kDatabaseModePreallocated);
    // Zero differs from the fresh all-ones value, so it is a real change and sends one event.
    EXPECT_EQ(cfg_->SetRetentionTime(0), kResultOk);
    uint64_t retention = 1;
    cfg_->GetRetentionTime(&retention);
    EXPECT_EQ(retention, 0u);
    EXPECT_EQ(observer_.Count("OnRetentionTimeChanged"), 1u);
}

TEST_F(CfgTest, TimelineSwitchOnAFreshRootSendsNothing) {
    Open(kDatabaseModePreallocated);
    EXPECT_EQ(cfg_->SetTimelineSwitch(1), kResultOk);
    EXPECT_EQ(observer_.Count("OnTimelineSwitchChanged"), 0u);
}

TEST_F(CfgTest, ModeThreeAcceptsOnlyOverwriteModeTwo) {
    Open(kDatabaseModeOnDemand);
    EXPECT_EQ(cfg_->SetOverwriteMode(1), kResultNotPermitted);
    // 9 is neither the fresh value nor one set here; reading 0 shows that the getter wrote and
    // that the refused call stored nothing.
    uint32_t overwrite = 9;
    cfg_->GetOverwriteMode(&overwrite);
    EXPECT_EQ(overwrite, 0u);
    EXPECT_EQ(cfg_->SetOverwriteMode(2), kResultOk);
    cfg_->GetOverwriteMode(&overwrite);
    EXPECT_EQ(overwrite, 2u);
    // Two setter calls but one event: the refused one is silent.
    EXPECT_EQ(observer_.Count("OnOverwriteModeChanged"), 1u);
}

// The rule table of every setter per mode: the result code each returns.
TEST_F(CfgTest, ModeRules) {
    // A 0 in the table is kResultOk. In mode 3, for example, overwrite mode 1 is refused while 2
    // is accepted.
    struct Case {
        uint32_t mode;
        int options, overwrite1, overwrite2, timeSync, retention, timeline, slot14, slot15, slot16;
    } cases[] = {
        {1, 0, 0, 0, 0, 0, 0, kResultNotImplemented, kResultNotImplemented, kResultNotImplemented},
        {3, 0, kResultNotPermitted, 0, kResultNotPermitted, kResultNotPermitted, 0, kResultNotPermitted,
         kResultNotImplemented, kResultNotImplemented},
        {5, 0, kResultNotPermitted, kResultNotPermitted, kResultNotPermitted, kResultNotPermitted, 0,
         kResultNotPermitted, kResultNotImplemented, kResultNotImplemented},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Open overwrites both pointers, so the previous row's objects are released first. On the
        // first pass both are null.
        if (cfg_) cfg_->Release();
        if (db_) db_->Release();
        // If Open stops at a failed assertion, TearDown must not find pointers that were already
        // released.
        cfg_ = nullptr;
        db_ = nullptr;
        Open(c.mode);
        EXPECT_EQ(cfg_->SetOptions(1), c.options);
        EXPECT_EQ(cfg_->SetOverwriteMode(1), c.overwrite1);
        EXPECT_EQ(cfg_->SetOverwriteMode(2), c.overwrite2);
        EXPECT_EQ(cfg_->SetTimeSyncMode(1), c.timeSync);
        EXPECT_EQ(cfg_->SetRetentionTime(60), c.retention);
        EXPECT_EQ(cfg_->SetTimelineSwitch(0), c.timeline);
        EXPECT_EQ(cfg_->Reserved14(), c.slot14);
        EXPECT_EQ(cfg_->Reserved15(), c.slot15);
        EXPECT_EQ(cfg_->Reserved16(), c.slot16);
    }
}

}  // namespace
