// The archiver with a store that is not there: recording never waits for the archive, and every
// block reused before it was archived is reported once (OnError 100042 naming it, counted in the
// stream's status), while a root without a target reuses blocks silently as it always did.
// (The object-store suites cover a real gateway.)
#include <gtest/gtest.h>

#include "support/ArchiveRig.h"

using namespace Drovik;
using namespace Drovik::Corvane;
using namespace CorvaneTest;

namespace {

const StreamId kStream(Guid{0x5A5A0001, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}, 1);

// A port on the loopback where nothing listens: the connection is refused at once.
ArchiveSettings NobodyListening() {
    ArchiveSettings s;
    s.endpoint = "http://127.0.0.1:1";
    s.bucket = "cvn-nobody";
    s.accessKey = "AK";
    s.secretKey = "SK";
    return s;
}

TEST(ArchiverTest, UnreachableStoreLeavesRecordingAloneAndReportsEveryReusedBlockOnce) {
    ArchiveRig rig(3);
    const int set = rig.archiver().SetTarget(NobodyListening());
    if (set == kResultArchiveNotBuiltIn) GTEST_SKIP() << "this build has no object-store client";
    EXPECT_EQ(set, kResultArchiveUnreachable);

    // Twelve records of 20 KB to a block: about twelve blocks through a volume of three.
    const Plan plan = MakePlan(kStream, 1000, 40, 150, 1, 20000);
    ASSERT_TRUE(rig.Record(plan)) << "the writer refused a record";
    const size_t reused = rig.observer().Count("OnBlockOverwritten");
    ASSERT_GE(reused, 3u) << "the plan must reuse blocks";
    ASSERT_TRUE(rig.WaitLost(reused));

    // Each report names a distinct block generation of the stream, with its times.
    const auto lost = rig.observer().Lost();
    ASSERT_EQ(lost.size(), reused);
    for (size_t i = 0; i < lost.size(); ++i) {
        EXPECT_EQ(lost[i].stream.Compare(kStream), 0);
        EXPECT_EQ(lost[i].volumeId, rig.volume().VolumeId);
        EXPECT_EQ(lost[i].freed, 0u);
        EXPECT_LE(lost[i].begin, lost[i].end);
        if (i > 0) {
            EXPECT_GT(lost[i].begin, lost[i - 1].end) << "blocks are reused oldest first";
        }
    }
    // The store's absence itself: told once, not at every retry.
    EXPECT_LE(rig.observer().CountError(kResultArchiveUnreachable), 1u);

    Archive& archive = rig.archiver();
    ASSERT_EQ(archive.GetStreamCount(), 1u);
    ArchiveStreamStatus st;
    ASSERT_EQ(archive.GetStreamStatus(0, st), kResultOk);
    EXPECT_EQ(st.lostBlocks, reused);
    EXPECT_EQ(st.archivedBlocks, 0u);
    EXPECT_GE(st.pendingBlocks, 1u) << "the closed blocks still on the volume wait for the store";
    EXPECT_EQ(archive.GetStreamStatus(1, st), kResultInvalidArgument);

    // What is on the volume plays back as ever: the newest records are there.
    ReadCondition c;
    c.Streams = {kStream};
    c.BeginTime = plan.back().time - 4000;
    c.EndTime = plan.back().time;
    c.Forward = 1;
    c.Options = 1;
    const Playback p = rig.rig().Play(c);
    ASSERT_FALSE(p.records.empty());
    EXPECT_EQ(p.records.back().time, plan.back().time);
}

TEST(ArchiverTest, WithoutATargetReuseIsNotReported) {
    ArchiveRig rig(3);
    const int set = rig.archiver().SetTarget(NobodyListening());
    if (set == kResultArchiveNotBuiltIn) GTEST_SKIP() << "this build has no object-store client";
    ASSERT_EQ(rig.archiver().ClearTarget(), kResultOk);
    ASSERT_TRUE(rig.Record(MakePlan(kStream, 1000, 40, 150, 1, 20000)));
    ASSERT_GE(rig.observer().Count("OnBlockOverwritten"), 3u);
    ASSERT_TRUE(rig.archiver().WaitRound(5000));
    EXPECT_EQ(rig.observer().CountError(kResultArchiveBlockLost), 0u);
}

TEST(ArchiverTest, TargetWithoutEndpointOrBucketIsRefused) {
    ArchiveRig rig(3);
    ArchiveSettings s = NobodyListening();
    s.bucket.clear();
    EXPECT_EQ(rig.archiver().SetTarget(s), kResultInvalidArgument);
    s = NobodyListening();
    s.endpoint.clear();
    EXPECT_EQ(rig.archiver().SetTarget(s), kResultInvalidArgument);
    EXPECT_FALSE(rig.archiver().GetTarget(nullptr));
}

}  // namespace
