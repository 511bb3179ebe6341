// The C++ face (Platform/Database/Client.h) as a client uses it: the shared library and the public
// headers only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Database/Client.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik::Corvane;
namespace C = Drovik::Corvane::Client;
using CorvaneTest::TempDir;

// ---- the holder -------------------------------------------------------------------------------

// An object of the family that counts its releases and its destruction.
class Counted final : public Unknown {
public:
    // The counters belong to the caller and are held by reference, so they can still be read after
    // this object has deleted itself. They must outlive the object.
    Counted(int& releases, int& destroyed) : releases_(releases), destroyed_(destroyed) {}
    ~Counted() override { ++destroyed_; }
    // Counts first and forwards second: the base call may destroy this object, and its members
    // must not be touched after that.
    uint64_t Release() override {
        ++releases_;
        return Unknown::Release();
    }

private:
    int& releases_;
    int& destroyed_;
};

// Owns the two counters that an object from Make writes to, so it has to stay alive until that
// object is destroyed.
struct CountedObject {
    int releases = 0;
    int destroyed = 0;
    // A new object with one reference, as the library hands objects out.
    Unknown* Make() {
        // A fresh object starts with no references. The AddRef below brings the count to 1, which
        // is the state a holder expects to take over.
        auto* object = new Counted(releases, destroyed);
        object->AddRef();
        return object;
    }
};

TEST(ClientRef, GivesItsReferenceBackExactlyOnceWhenItGoes) {
    CountedObject c;
    {
        // The holder takes over the reference Make returned and adds none of its own, so the count
        // stays at 1 and one release ends the object.
        C::Ref<Unknown> held(c.Make());
        EXPECT_TRUE(held);
        EXPECT_EQ(held->GetRef(), 1u);
        EXPECT_EQ(c.releases, 0);
    }
    EXPECT_EQ(c.releases, 1);
    EXPECT_EQ(c.destroyed, 1);

    // A holder gives back its own reference only: another one keeps the object alive.
    CountedObject shared;
    Unknown* object = shared.Make();
    // A second reference brings the count to 2. The holder in the next scope takes over one and
    // gives it back, which leaves 1, so the raw pointer is still valid afterwards.
    object->AddRef();
    { C::Ref<Unknown> held(object); }
    EXPECT_EQ(shared.releases, 1);
    EXPECT_EQ(shared.destroyed, 0);
    EXPECT_EQ(object->GetRef(), 1u);
    object->Release();
    EXPECT_EQ(shared.destroyed, 1);
}

TEST(ClientRef, MovesCarryTheReferenceAndNeverReleaseTwice) {
    CountedObject a, b;
    {
        C::Ref<Unknown> first(a.Make());
        // A move transfers the pointer without touching the count. If the source kept its pointer,
        // both destructors would release and the single reference would be given back twice.
        C::Ref<Unknown> second(std::move(first));
        EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
        EXPECT_EQ(first.get(), nullptr);
        EXPECT_TRUE(second);
        EXPECT_EQ(a.releases, 0);

        // Moving into a holder gives back the reference it held, at once.
        C::Ref<Unknown> other(b.Make());
        // The target drops the object of b during the assignment, not at the end of the scope,
        // while the object of a only changes hands. Hence one release for b and still none for a.
        other = std::move(second);
        EXPECT_EQ(b.releases, 1);
        EXPECT_EQ(b.destroyed, 1);
        EXPECT_EQ(a.releases, 0);

        // Moving a holder into itself changes nothing.
        C::Ref<Unknown>& alias = other;
        // Assigning through an alias makes source and target the same holder. An assignment that
        // released its old pointer before taking the new one would destroy the object here and
        // keep a dangling pointer.
        other = std::move(alias);
        EXPECT_TRUE(other);
        EXPECT_EQ(a.releases, 0);

        // Reset gives it back now; a second Reset and the end of the scope do nothing more.
        other.Reset();
        // Reset empties the holder as well as releasing, which is what makes a second call
        // harmless.
        other.Reset();
        EXPECT_EQ(a.releases, 1);
    }
    EXPECT_EQ(a.releases, 1);
    EXPECT_EQ(a.destroyed, 1);
    EXPECT_EQ(b.releases, 1);

    // Retain adds the holder's own reference to an object it was lent.
    CountedObject lent;
    Unknown* borrowed = lent.Make();
    {
        // Unlike the constructor, which takes over a reference, Retain adds one: the count goes
        // from 1 to 2 and back to 1 when the scope ends. The lender still has to release its own.
        C::Ref<Unknown> kept = C::Retain(borrowed);
        EXPECT_EQ(borrowed->GetRef(), 2u);
        // Null is accepted and gives an empty holder, so a caller may retain an optional pointer
        // without testing it first.
        EXPECT_FALSE(C::Retain<Unknown>(nullptr));
    }
    EXPECT_EQ(borrowed->GetRef(), 1u);
    borrowed->Release();
    EXPECT_EQ(lent.destroyed, 1);

    // Detach hands the reference over without giving it back.
    CountedObject d;
    Unknown* raw = nullptr;
    {
        C::Ref<Unknown> held(d.Make());
        // After Detach the holder is empty and raw carries the only reference. Without the
        // explicit Release further down the object would leak.
        raw = held.Detach();
        EXPECT_FALSE(held);
    }
    EXPECT_EQ(d.releases, 0);
    raw->Release();
    EXPECT_EQ(d.destroyed, 1);
}

// Counts the root's life-cycle notices.
class LifeCycle : public C::DatabaseObserverBase {
public:
    // Atomic, so that the counts stay right whichever thread a notice arrives on.
    std::atomic<int> initialized{0};
    std::atomic<int> uninitialized{0};
    void OnInitialized(Database*) override { ++initialized; }
    void OnUninitialized(Database*) override { ++uninitialized; }
};

TEST(ClientRef, TheRootsHolderDestroysTheRootOnce) {
    // Declared outside the scope of the root because the root calls it while it is being
    // destroyed. The observer must live longer than the root.
    LifeCycle heard;
    {
        auto [db, rc] = C::CreateDatabase(kDatabaseModeOnDemand, 7);
        ASSERT_EQ(rc, kResultOk);
        ASSERT_TRUE(db);
        EXPECT_EQ(db->GetRef(), 1u);
        EXPECT_EQ(db->GetDatabaseNumber(), 7u);
        db->SetObserver(&heard);
        ASSERT_EQ(db->Initialize(16 << 20), kResultOk);
        // The only reference passes from db to moved, so the count is still 1 and only the end of
        // moved destroys the root. The empty db does nothing when it goes.
        C::Ref<Database> moved = std::move(db);
        EXPECT_EQ(moved->GetRef(), 1u);
    }
    // The last release uninitialises the root before it goes: heard exactly once.
    EXPECT_EQ(heard.initialized.load(), 1);
    EXPECT_EQ(heard.uninitialized.load(), 1);
}

// ---- requests ---------------------------------------------------------------------------------

// {8E0C4D3A-0000-4000-8000-00000000C0DE}: no interface of the family.
constexpr Guid kUnknownId{0x8E0C4D3A, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0xC0, 0xDE};

TEST(ClientQuery, AFailedRequestGivesAnEmptyHolderAndTheRootsCode) {
    // Two roots in different modes live side by side, since whether a request is permitted depends
    // on the mode of the root it is put to.
    auto mode1 = C::CreateDatabase(kDatabaseModePreallocated, 1);
    auto mode5 = C::CreateDatabase(kDatabaseModeReadOnly, 1);
    ASSERT_EQ(mode1.code, kResultOk);
    ASSERT_EQ(mode5.code, kResultOk);
    // Before Initialize every request is refused, even a valid one.
    auto early = C::Query<Mount>(mode1.ref, IID_Mount);
    // The result carries the code apart from the holder, so a caller can tell why the holder is
    // empty.
    EXPECT_EQ(early.code, kResultRootNotInitialized);
    EXPECT_FALSE(early.ref);
    ASSERT_EQ(mode1->Initialize(16 << 20), kResultOk);
    ASSERT_EQ(mode5->Initialize(16 << 20), kResultOk);

    struct Case {
        const char* what;
        Database* root;
        Guid id;
        int code;
    };
    const Case cases[] = {
        {"Upgrader is not implemented", mode1.ref.get(), IID_Upgrader, kResultNotPermitted},
        {"an identifier of no interface", mode1.ref.get(), kUnknownId, kResultUnknownInterface},
        {"no recording in the read-only mode", mode5.ref.get(), IID_WriteQuery, kResultNotPermitted},
        {"no root at all", nullptr, IID_Cfg, kResultInvalidArgument},
    };
    for (const Case& c : cases) {
        // Asking for Unknown lets one loop pass all the identifiers in the table. The row with a
        // null root expects an error code too, so a missing root is reported and not dereferenced.
        auto r = C::Query<Unknown>(c.root, c.id);
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_FALSE(r.ref) << c.what;
        // The result as a whole tests false as well as its holder, so callers may write the
        // shorter form.
        EXPECT_FALSE(r) << c.what;
    }

    // An identifier that names another interface than the one asked for: 105, and the reference
    // the root handed out is given back (the kept Timeline holds the root's and ours only).
    auto wrong = C::Query<Mount>(mode1.ref, IID_Timeline);
    EXPECT_EQ(wrong.code, kResultNotSupported);
    EXPECT_FALSE(wrong.ref);
    auto timeline = C::Query<Timeline>(mode1.ref, IID_Timeline);
    ASSERT_EQ(timeline.code, kResultOk);
    // The root holds one reference and this holder the second. Had the mismatched request above
    // kept what the root gave it, the count would be 3.
    EXPECT_EQ(timeline->GetRef(), 2u);
}

TEST(ClientQuery, EachHolderOwnsOneReference) {
    auto db = C::CreateDatabase(kDatabaseModeOnDemand, 1);
    ASSERT_EQ(db.code, kResultOk);
    ASSERT_EQ(db->Initialize(16 << 20), kResultOk);
    {
        // A kept service: the root's reference plus one per holder.
        auto first = C::Query<Timeline>(db.ref, IID_Timeline);
        auto second = C::Query<Timeline>(db.ref, IID_Timeline);
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        EXPECT_EQ(first.ref.get(), second.ref.get());
        // One reference for the root and one each for first and second make 3. Resetting second
        // brings it to 2 without affecting first, although both point at the same object.
        EXPECT_EQ(first->GetRef(), 3u);
        second.ref.Reset();
        EXPECT_EQ(first->GetRef(), 2u);

        // A new object per request, each held once.
        auto a = C::Query<Cfg>(db.ref, IID_Cfg);
        auto b = C::Query<Cfg>(db.ref.get(), IID_Cfg);
        ASSERT_TRUE(a);
        ASSERT_TRUE(b);
        // Here the root keeps nothing for itself: two requests give two objects, each with a count
        // of 1, so each is destroyed with its own holder.
        EXPECT_NE(a.ref.get(), b.ref.get());
        EXPECT_EQ(a->GetRef(), 1u);
        EXPECT_EQ(b->GetRef(), 1u);
        EXPECT_EQ(a->SetOverwriteMode(2), kResultOk);  // the one value mode 3 takes
    }
    // The inner scope has ended by now, so the holders of services are gone before the root is
    // shut down. A holder that outlives its root stops the process, as the death test below shows.
    db->Uninitialize(0);
}

using ClientRefDeathTest = ::testing::Test;

TEST_F(ClientRefDeathTest, AHolderUsedAfterItsRootWasDestroyedStopsWithAMessage) {
    // The macro tells whether the checks were compiled in. Without them the misuse below would be
    // undefined behaviour instead of a clean stop, so there is nothing to test.
    if (!CORVANE_CLIENT_CHECKS) GTEST_SKIP() << "built without the face's checks";
    // In this style the child process runs the test binary afresh instead of continuing from a
    // bare fork, which would carry over only the forking thread and could leave locks held by
    // others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto useAfterRoot = [] {
        auto db = C::CreateDatabase(kDatabaseModeOnDemand, 1);
        // Returning early means the statement ends without dying, and EXPECT_DEATH then fails. A
        // root that cannot start is therefore not mistaken for a successful check.
        if (db->Initialize(16 << 20) != kResultOk) return;
        auto timeline = C::Query<Timeline>(db.ref, IID_Timeline);
        db.ref.Reset();  // the root goes, and the Timeline with it
        timeline->GetCollectState();
    };
    EXPECT_DEATH(useAfterRoot(), "used after its root was destroyed");
    const auto releaseAfterRoot = [] {
        auto db = C::CreateDatabase(kDatabaseModeOnDemand, 1);
        if (db->Initialize(16 << 20) != kResultOk) return;
        auto mount = C::Query<Mount>(db.ref, IID_Mount);
        // Locals are destroyed in reverse order, so mount would normally go before db. Resetting
        // the root explicitly turns this round, and the release of mount at the closing brace
        // comes too late.
        db.ref.Reset();
    };  // the Mount holder goes after the root
    EXPECT_DEATH(releaseAfterRoot(), "given back after its root was destroyed");
    const auto useEmpty = [] {
        C::Ref<Cfg> empty;
        uint64_t options = 0;
        // The check has to act in the arrow operator, before the call is made through a null
        // pointer.
        empty->GetOptions(&options);
    };
    EXPECT_DEATH(useEmpty(), "an empty holder was used");
}

// ---- observer bases ---------------------------------------------------------------------------

TEST(ClientObservers, EverySlotHasAnEmptyDefault) {
    // Each observer overrides one slot; every slot is called through the bare interface.
    struct OneDatabaseSlot : C::DatabaseObserverBase {
        std::vector<Guid> mounted;
        void OnVolumeMounted(Database*, const Guid& volume) override { mounted.push_back(volume); }
    } db;
    // Calling through the interface type goes by virtual dispatch, just as the root does it. A
    // slot without a default would leave the struct abstract and stop the test from compiling.
    DatabaseObserver& d = db;
    const Guid volume = Guid::Generate();
    const StreamId stream(Guid::Generate(), 1);
    // Null arguments will do because the defaults are empty and the one override ignores the root
    // pointer. Reaching the end of the list is already most of the test.
    d.OnInitialized(nullptr);
    d.OnStarted(nullptr);
    d.OnStopped(nullptr);
    d.OnUninitialized(nullptr);
    d.OnOverwriteModeChanged(nullptr, 1);
    d.OnWriterStateChanged(nullptr, 1);
    d.OnStreamStateChanged(nullptr, stream, nullptr, 1);
    d.OnTimeSyncModeChanged(nullptr, 1);
    d.OnRetentionTimeChanged(nullptr, 1);
    d.OnTimelineSwitchChanged(nullptr, 1);
    d.OnVolumesChanged(nullptr);
    d.OnVolumeMounted(nullptr, volume);
    d.OnVolumeUnmounted(nullptr, volume);
    d.OnError(nullptr, 1502, 0);
    d.OnFileError(nullptr, 1502, 0);
    d.OnBlockOverwritten(nullptr, stream, volume);
    d.OnReserved(nullptr);
    d.OnTimeSync(nullptr, stream, 1, 1, 100024);
    d.OnRecoveryEvent(nullptr, 100000, 0, RecoveryRecord{});
    // Exactly one entry: the override was reached, and no other notice, such as the unmount of the
    // same volume, ended up in the same slot.
    EXPECT_EQ(db.mounted, std::vector<Guid>{volume});

    struct OneStatisticsSlot : C::StatisticsQueryObserverBase {
        int days = 0;
        void OnRecDays(StatisticsQueryResult*) override { ++days; }
    } st;
    StatisticsQueryObserver& s = st;
    s.OnRecCalendar(nullptr);
    s.OnRecSize(nullptr);
    s.OnRecDuration(nullptr);
    s.OnRecDays(nullptr);
    s.OnTimeline(nullptr);
    s.OnEvent(nullptr);
    EXPECT_EQ(st.days, 1);

    C::ReadQueryObserverBase quiet;
    static_cast<ReadQueryObserver&>(quiet).OnReadQueryResult(nullptr);

    // The waiter answers null when no run came within the bound, and the run's result after one.
    C::ReadResultWaiter waiter;
    // The first argument is a run count taken earlier, and the wait is for a run beyond it. No run
    // has happened, so the bound of one millisecond passes and null comes back.
    EXPECT_EQ(waiter.WaitAfter(waiter.Runs(), std::chrono::milliseconds(1)), nullptr);
    // A made-up address is enough since the waiter only stores the pointer and hands it back.
    // Dereferencing it would crash.
    auto* const result = reinterpret_cast<ReadQueryResult*>(uintptr_t{0x1000});  // never touched
    static_cast<ReadQueryObserver&>(waiter).OnReadQueryResult(result);
    EXPECT_EQ(waiter.Runs(), 1u);
    // One run has been counted, which is more than 0, so the stored result is returned. Waiting
    // after run 1 needs a second run, and the next call therefore times out with null.
    EXPECT_EQ(waiter.WaitAfter(0, std::chrono::milliseconds(1)), result);
    EXPECT_EQ(waiter.WaitAfter(1, std::chrono::milliseconds(1)), nullptr);
}

TEST(ClientObservers, ARootTalksToAnObserverThatOverridesOneSlot) {
    LifeCycle heard;
    auto db = C::CreateDatabase(kDatabaseModeOnDemand, 1);
    ASSERT_EQ(db.code, kResultOk);
    // Set before Initialize, because the notice of initialization is sent in the course of that
    // call and would otherwise be missed.
    db->SetObserver(&heard);
    ASSERT_EQ(db->Initialize(16 << 20), kResultOk);
    ASSERT_EQ(db->Start(), kResultOk);
    {
        auto cfg = C::Query<Cfg>(db.ref, IID_Cfg);
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->SetOverwriteMode(2), kResultOk);    // OnOverwriteModeChanged: the default
        EXPECT_EQ(cfg->SetTimelineSwitch(0), kResultOk);   // OnTimelineSwitchChanged: the default
    }
    EXPECT_EQ(db->Stop(), kResultOk);
    // The shutdown is explicit here, so both counts can be read while db still exists. The
    // observer was declared before db and so outlives it.
    db->Uninitialize(0);
    EXPECT_EQ(heard.initialized.load(), 1);
    EXPECT_EQ(heard.uninitialized.load(), 1);
}

// ---- result texts -----------------------------------------------------------------------------

TEST(ClientResultString, EveryResultCodeOfThePublicHeaderHasItsText) {
    // Every "constexpr int kResult... = N;" line of ResultCodes.h, so that a code added later is covered.
    std::ifstream header(CORVANE_SOURCE_DIR "/Platform/Database/ResultCodes.h");
    ASSERT_TRUE(header) << "ResultCodes.h not found";
    int seen = 0;
    std::string line;
    // Reads the header as text, so the test needs no list of codes that someone would have to keep
    // in step.
    while (std::getline(header, line)) {
        std::istringstream words(line);
        std::string constexprWord, intWord, name, equals;
        uint32_t code = 0;
        // Extraction splits at white space and stops the number at the semicolon: "constexpr int
        // kResultX = 12;" yields the four words and 12. Lines of another form fail to parse or
        // fail a comparison and are skipped.
        if (!(words >> constexprWord >> intWord >> name >> equals >> code) || constexprWord != "constexpr" ||
            intWord != "int" || name.rfind("kResult", 0) != 0 || equals != "=")
            continue;
        EXPECT_STRNE(ResultString(code), L"unknown result") << name << " = " << code;
        ++seen;
    }
    // Without this, a change in how the header is laid out would match no line, and the test would
    // pass having checked nothing.
    EXPECT_GT(seen, 0) << "no result code found in ResultCodes.h";
    EXPECT_STREQ(ResultString(kResultQueueFull), L"queue full");
    // The fallback text is what the loop compares against, so it is pinned here with a number that
    // has no text. If the wording changed alone, the loop would no longer detect a missing entry.
    EXPECT_STREQ(ResultString(4242424), L"unknown result");
}

// ---- records: builder, QueryStream, playback, reader ------------------------------------------

std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    // The term i * 7 alone repeats every 256 bytes, so i >> 8 shifts each block by one more and a
    // payload displaced by 256 bytes is noticed. With seed 1, byte 0 is 131, byte 1 is 138 and
    // byte 256 is 132.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed * 131u + i * 7u + (i >> 8));
    return bytes;
}

Section1Entry Frame(uint16_t kind, uint32_t seed) {
    Section1Entry e = C::FrameEntry(kind);
    e.byte0 = static_cast<uint8_t>(seed);
    e.value4 = seed * 3u;
    // Fills the free bytes but skips the two that hold the 16-bit frame kind, so that what
    // FrameEntry put there survives. Overwriting them would turn key frames into something else.
    for (size_t i = 0; i < sizeof e.bytes8; ++i)
        if (i != kFrameKindOffset - 8 && i != kFrameKindOffset - 7) e.bytes8[i] = static_cast<uint8_t>(seed + i);
    return e;
}
Section2Entry Second(uint32_t seed) {
    Section2Entry e;
    // Clears the whole struct, padding and payload fields included, so no indeterminate bytes
    // enter a record. The payload is attached later by the builder.
    std::memset(&e, 0, sizeof e);
    e.byte0 = static_cast<uint8_t>(seed);
    e.value4 = seed * 5u;
    // Widened before the shift so that the value lies above 32 bits: seed 1 gives 8589934592. A
    // field cut to 32 bits on its way would come back as 0.
    e.value8 = uint64_t{seed} << 33;
    e.value16 = ~uint64_t{seed};
    return e;
}
Section3Entry Third(uint32_t seed) {
    Section3Entry e;
    std::memset(&e, 0, sizeof e);
    e.byte0 = static_cast<uint8_t>(seed);
    e.value8 = seed * 11u;
    return e;
}

// The kind Fill gives to each Section1 entry after the first. A shape may also name it as its
// first kind.
constexpr uint16_t kDelta = 1;

// A record shape: how many entries of each section, the payload sizes, the first frame's kind.
struct Shape {
    const char* what;
    size_t section1 = 0;
    size_t section2 = 0;
    size_t section3 = 0;
    size_t payload = 0;          // bytes of every payload
    uint16_t firstKind = kFrameKindKey;
    // The largest size_t stands for "not set", because 0 is itself a payload size that the shapes
    // use.
    size_t firstPayload = ~size_t{0};  // the first Section1 payload, when not `payload`
};

void Fill(C::RecordBuilder& b, const Shape& s, uint32_t seed) {
    // Entries from an earlier fill are dropped first. The result then depends only on shape and
    // seed, so two builders filled alike hold equal records, which the round trip relies on.
    b.ClearSections();
    for (size_t i = 0; i < s.section1; ++i) {
        const size_t n = (i == 0 && s.firstPayload != ~size_t{0}) ? s.firstPayload : s.payload;
        // Entry and payload get different seeds, so mixed-up entries show in both. For seed 101,
        // the entry at index 2 is built from 103 and its payload from 115.
        b.AddSection1(Frame(i == 0 ? s.firstKind : kDelta, seed + static_cast<uint32_t>(i)), Pattern(n, seed + 7 * i));
    }
    for (size_t i = 0; i < s.section2; ++i)
        b.AddSection2(Second(seed + static_cast<uint32_t>(i)), Pattern(s.payload, seed + 11 * i));
    for (size_t i = 0; i < s.section3; ++i)
        b.AddSection3(Third(seed + static_cast<uint32_t>(i)), Pattern(s.payload, seed + 13 * i));
}

// A played-back record equals the built one: header values, every entry field, every payload byte.
void ExpectSameRecord(const BlobRecord& built, const C::RecordReader& played, const std::string& what) {
    // The built record is read through the same reader class as the played one, so both sides are
    // compared in the same terms. Payload pointers are not compared, since the two copies lie at
    // different addresses.
    const C::RecordReader want(built);
    EXPECT_EQ(played.Stream(), want.Stream()) << what;
    EXPECT_EQ(played.Time(), want.Time()) << what;
    EXPECT_EQ(played.Flags(), want.Flags()) << what;
    // Only the low three bits have to agree. A difference in higher bits does not fail the test.
    EXPECT_EQ(played.Mask() & 7u, want.Mask() & 7u) << what;
    EXPECT_EQ(played.IsKeyFrame(), want.IsKeyFrame()) << what;
    const auto same = [](auto a, auto b) {
        // The empty case is decided before memcmp, which must not be given a null pointer even for
        // a length of zero.
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    };
    // The loop indexes both sides by the wanted count, so a shorter played section has to stop the
    // comparison here. The assertion leaves only this function, and the caller goes on with the
    // next record.
    ASSERT_EQ(played.Section1().size(), want.Section1().size()) << what;
    for (size_t i = 0; i < want.Section1().size(); ++i) {
        const Section1Entry& p = played.Section1()[i];
        const Section1Entry& w = want.Section1()[i];
        EXPECT_EQ(p.byte0, w.byte0) << what << " s1 " << i;
        EXPECT_EQ(p.value4, w.value4) << what << " s1 " << i;
        EXPECT_EQ(std::memcmp(p.bytes8, w.bytes8, sizeof p.bytes8), 0) << what << " s1 " << i;
        EXPECT_TRUE(same(C::PayloadOf(p), C::PayloadOf(w))) << what << " s1 payload " << i;
    }
    ASSERT_EQ(played.Section2().size(), want.Section2().size()) << what;
    for (size_t i = 0; i < want.Section2().size(); ++i) {
        const Section2Entry& p = played.Section2()[i];
        const Section2Entry& w = want.Section2()[i];
        EXPECT_EQ(p.byte0, w.byte0) << what << " s2 " << i;
        EXPECT_EQ(p.value4, w.value4) << what << " s2 " << i;
        EXPECT_EQ(p.value8, w.value8) << what << " s2 " << i;
        EXPECT_EQ(p.value16, w.value16) << what << " s2 " << i;
        EXPECT_TRUE(same(C::PayloadOf(p), C::PayloadOf(w))) << what << " s2 payload " << i;
    }
    ASSERT_EQ(played.Section3().size(), want.Section3().size()) << what;
    for (size_t i = 0; i < want.Section3().size(); ++i) {
        const Section3Entry& p = played.Section3()[i];
        const Section3Entry& w = want.Section3()[i];
        EXPECT_EQ(p.byte0, w.byte0) << what << " s3 " << i;
        EXPECT_EQ(p.value8, w.value8) << what << " s3 " << i;
        EXPECT_TRUE(same(C::PayloadOf(p), C::PayloadOf(w))) << what << " s3 payload " << i;
    }
}

// Waits for the root's notice that a volume is usable.
class VolumeWatch : public C::DatabaseObserverBase {
public:
    // The lock guards the list against the thread waiting in WaitMounted, since the notice may
    // come on another one. The list is not cleared, so it keeps the notices of earlier openings.
    void OnVolumeMounted(Database*, const Guid& volume) override {
        std::lock_guard<std::mutex> hold(mutex_);
        mounted_.push_back(volume);
        changed_.notify_all();
    }
    bool WaitMounted(const Guid& volume, size_t times) {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate is also tested before sleeping, so a notice that arrived ahead of the wait
        // still counts. It returns false if fewer than `times` notices for this volume came within
        // 60 seconds.
        return changed_.wait_for(hold, std::chrono::seconds(60), [&] {
            size_t n = 0;
            for (const Guid& g : mounted_) n += g == volume ? 1 : 0;
            return n >= times;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Guid> mounted_;
};

// A mode-3 root with one volume in a temporary directory, opened again on request.
class RecordRig {
public:
    // Sets up only the description of the volume and its directory. Since the same volume_ is
    // mounted at each opening, a later Open finds what an earlier one wrote.
    RecordRig() {
        volume_.Path = dir_.Sub(L"volume");
        std::filesystem::create_directories(std::filesystem::path(volume_.Path));
        volume_.Size = 512ull << 20;
        volume_.AllAvs = 1;
        volume_.RecType = 1;
        volume_.MaxBlobDataSizeBytes = kBlockSize32MiB;
    }
    // An explicit Close earlier in a test is fine: the holder is then empty and this call returns
    // at once.
    ~RecordRig() { Close(); }

    // Creates, initialises and starts the root and mounts the volume (formatted the first time).
    ::testing::AssertionResult Open() {
        auto created = C::CreateDatabase(kDatabaseModeOnDemand, 1);
        if (created.code != kResultOk) return ::testing::AssertionFailure() << "CreateDatabase " << created.code;
        db_ = std::move(created.ref);
        // The observer goes in before the root is started and before the mount, so the notice
        // awaited below cannot be sent while nobody listens.
        db_->SetObserver(&watch_);
        if (const int rc = db_->Initialize(16 << 20); rc != kResultOk)
            return ::testing::AssertionFailure() << "Initialize " << rc;
        if (const int rc = db_->Start(); rc != kResultOk) return ::testing::AssertionFailure() << "Start " << rc;
        auto mount = C::Query<Mount>(db_, IID_Mount);
        if (!mount) return ::testing::AssertionFailure() << "Mount " << mount.code;
        if (const int rc = mount->MountVolume(volume_); rc != kResultOk)
            return ::testing::AssertionFailure() << "MountVolume " << rc;
        // Counts openings, so the second Open waits for a second notice. Waiting for just one
        // would be satisfied by the notice left from the first opening, before the volume is
        // usable again.
        if (!watch_.WaitMounted(volume_.VolumeId, ++opened_)) return ::testing::AssertionFailure() << "not mounted";
        if (mount->GetVolume(volume_.VolumeId, mounted_) != kResultOk) return ::testing::AssertionFailure() << "GetVolume";
        return ::testing::AssertionSuccess();
    }
    // Uninitialises (everything queued is written) and destroys the root.
    void Close() {
        if (!db_) return;
        db_->Uninitialize(0);
        db_.Reset();
    }
    const C::Ref<Database>& db() const { return db_; }
    // The volume as mounted (its block size).
    const VolumeInfo& mounted() const { return mounted_; }

private:
    // The order of the members matters: they are destroyed from the last to the first, so the root
    // goes before the watch it notifies and before the directory that holds its volume.
    TempDir dir_;
    VolumeInfo volume_;
    VolumeInfo mounted_;
    VolumeWatch watch_;
    C::Ref<Database> db_;
    size_t opened_ = 0;
};

// Every record of a forward read of `stream` from `begin` to `end`, each in its own buffer as
// GetRecord wrote it.
std::vector<std::unique_ptr<SerialBuffer>> PlayAll(const C::Ref<Database>& db, const StreamId& stream,
                                                   int64_t begin, int64_t end) {
    std::vector<std::unique_ptr<SerialBuffer>> records;
    auto reader = C::Query<ReadQuery>(db, IID_ReadQuery);
    EXPECT_TRUE(reader) << reader.code;
    // The function returns a value, so a fatal assertion cannot be used here. It records a failure
    // and returns an empty list, which the size check of the caller also catches.
    if (!reader) return records;
    C::ReadResultWaiter waiter;
    reader->SetObserver(&waiter);
    ReadCondition c;
    c.StreamsWithSection2.insert(stream);  // Section2 too
    c.WithSection3 = 1;
    c.BeginTime = begin;
    c.EndTime = end;
    c.Forward = 1;
    c.Options = 1;
    // Taken before Execute, because a fast run may finish before the wait begins. Comparing with
    // the earlier count still recognises that run as new.
    const uint64_t runs = waiter.Runs();
    EXPECT_EQ(reader->Execute(&c), kResultOk);
    ReadQueryResult* result = waiter.WaitAfter(runs, std::chrono::seconds(60));
    EXPECT_NE(result, nullptr) << "no result within 60 s";
    if (result == nullptr) return records;
    // The result already stands on its first record, so GetRecord comes before the first Next. Any
    // code other than kResultOk from Next ends the loop, the end of the records included.
    for (int rc = kResultOk; rc == kResultOk; rc = result->Next()) {
        // Each record gets a buffer of its own because its entries and payloads are addresses
        // within that buffer. Reusing one would invalidate the records already collected.
        auto buffer = std::make_unique<SerialBuffer>();
        if (result->GetRecord(*buffer) != kResultOk) break;
        records.push_back(std::move(buffer));
    }
    return records;
}

TEST(ClientRecords, EveryShapeTheBuilderAcceptsIsTakenAndPlayedBackEqual) {
    RecordRig rig;
    ASSERT_TRUE(rig.Open());
    const uint32_t blockSize = rig.mounted().MaxBlobDataSizeBytes;
    ASSERT_NE(blockSize, 0u);
    // The largest record: one byte below a third of the block size in client form.
    const size_t largest = blockSize / 3 - 1 - sizeof(BlobRecord) - sizeof(Section1Entry);

    // In one stream, in this order (a stream starts at a key frame; records without Section1 may
    // come anywhere).
    const Shape shapes[] = {
        {"one key frame", 1, 0, 0, 1000},
        {"a delta frame", 1, 0, 0, 333, kDelta},
        {"a key frame without payload bytes", 1, 0, 0, 0},
        {"ten Section1 entries", 10, 0, 0, 97},
        {"every section", 2, 3, 4, 61},
        {"fifty Section2 entries", 1, 50, 0, 17},
        {"many Section3 entries", 1, 0, 120, 5},
        {"Section2 only", 0, 2, 0, 40},
        {"Section2 and Section3 without Section1", 0, 1, 1, 40},
        {"entries without payload bytes", 3, 3, 3, 0, kDelta},
        {"the largest record the block takes", 1, 0, 0, 0, kFrameKindKey, largest},
    };
    // Each shape copied (QueryStream) on one stream, handed over (HandOverRecord) on another: the
    // release of a handed-over record counts it and scribbles over its payloads, which the client
    // may reuse from then on.
    struct Lent {
        // The release may run on another thread than the test, hence the atomic. Exactly one
        // release per record is expected at the end.
        std::atomic<int> releases{0};
        BlobRecord record{};  // as handed over: its entries (and their payloads) are the builder's
    };
    const RecordRelease release = [](void* context) {
        Lent* lent = static_cast<Lent*>(context);
        const BlobRecord& r = lent->record;
        // One generic lambda serves the three entry types, which share the payload fields.
        // Overwriting with 0xEE makes a late read visible: bytes the library fetched after the
        // release would come back wrong in playback.
        const auto scribble = [](const auto* entries, uint64_t count) {
            for (uint64_t k = 0; k < count; ++k)
                if (entries[k].payloadLength != 0)
                    std::memset(const_cast<uint8_t*>(entries[k].payload), 0xEE, static_cast<size_t>(entries[k].payloadLength));
        };
        if (r.section1 != nullptr) scribble(r.section1, r.section1Count);
        if (r.section2 != nullptr) scribble(r.section2, r.section2Count);
        if (r.section3 != nullptr) scribble(r.section3, r.section3Count);
        lent->releases.fetch_add(1);
    };
    const StreamId streams[2] = {StreamId(Guid::Generate(), 3), StreamId(Guid::Generate(), 4)};
    // Twins of the same records: those in built are lent out and overwritten on release, so
    // playback has to be compared with the untouched ones in expected.
    std::vector<C::RecordBuilder> built[2], expected[2];
    // The address of each Lent is passed as the release context. Holding them by pointer keeps
    // those addresses fixed while the vector grows.
    std::vector<std::unique_ptr<Lent>> lent;
    {
        // The writer lives in its own scope so that its holder is gone before rig.Close destroys
        // the root.
        auto writer = C::Query<WriteQuery>(rig.db(), IID_WriteQuery);
        ASSERT_TRUE(writer) << writer.code;
        for (int handOver = 0; handOver < 2; ++handOver) {
            int64_t time = 1'700'000'000'000;
            uint32_t seed = 1;
            // Room for all builders up front: a lent record points at entries its builder owns,
            // and a reallocation would move the builders while the library may still be reading.
            built[handOver].reserve(std::size(shapes));
            for (const Shape& s : shapes) {
                C::RecordBuilder& b = built[handOver].emplace_back(streams[handOver]);
                C::RecordBuilder& want = expected[handOver].emplace_back(streams[handOver]);
                // The time is advanced here and only reused for the twin, as is the seed below.
                // The first shape gets 1700000000040 and seed 101, the second 1700000000080 and
                // seed 201.
                b.Time(time += 40).Flags(2).BlockSize(blockSize);
                want.Time(time).Flags(2).BlockSize(blockSize);
                Fill(b, s, seed += 100);
                Fill(want, s, seed);
                const BlobRecord* record = nullptr;
                ASSERT_EQ(b.Build(record), kResultOk) << s.what;
                ASSERT_EQ(record, &b.Record()) << s.what;
                if (handOver == 0) {
                    EXPECT_EQ(writer->QueryStream(record), kResultOk) << s.what;
                } else {
                    lent.push_back(std::make_unique<Lent>());
                    // Copied before the call, because the release may come at any moment from then
                    // on, even before HandOverRecord returns, and it reads this copy.
                    lent.back()->record = *record;
                    EXPECT_EQ(writer->HandOverRecord(record, release, lent.back().get()), kResultOk) << s.what;
                }
            }
        }
    }
    rig.Close();  // everything queued is written, every handed-over record released
    for (const auto& l : lent) EXPECT_EQ(l->releases.load(), 1);
    // Opening the volume anew means that playback is served from what was stored, not from
    // anything the first root still had in memory.
    ASSERT_TRUE(rig.Open());

    for (int handOver = 0; handOver < 2; ++handOver) {
        SCOPED_TRACE(handOver ? "handed over" : "copied");
        auto& want = expected[handOver];
        // The range runs from the time of the first record to that of the last. Equal counts
        // therefore also show that both ends are included.
        const auto played = PlayAll(rig.db(), streams[handOver], want.front().Record().time, want.back().Record().time);
        ASSERT_EQ(played.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            C::RecordReader reader;
            ASSERT_EQ(reader.Open(*played[i]), kResultOk) << shapes[i].what;
            ExpectSameRecord(expected[handOver][i].Record(), reader, shapes[i].what);
        }
    }
}

TEST(ClientRecords, TheBuilderRefusesWhatQueryStreamRefusesWithTheSameCode) {
    RecordRig rig;
    ASSERT_TRUE(rig.Open());
    const uint32_t blockSize = rig.mounted().MaxBlobDataSizeBytes;
    // Header, one entry and this payload add up to exactly a third of the block size, the first
    // size refused. It is one byte more than the largest record in the round trip above.
    const size_t atLimit = blockSize / 3 - sizeof(BlobRecord) - sizeof(Section1Entry);
    const StreamId stream(Guid::Generate(), 1);
    struct Case {
        const char* what;
        StreamId stream;
        int64_t time;
        uint32_t flags;
        Shape shape;
    };
    const Case cases[] = {
        {"time 0", stream, 0, 2, {"", 1, 0, 0, 10}},
        {"flags 0", stream, 1000, 0, {"", 1, 0, 0, 10}},
        {"the null stream", StreamId(), 1000, 2, {"", 1, 0, 0, 10}},
        {"no entries at all", stream, 1000, 2, {"", 0, 0, 0, 10}},
        {"Section3 only", stream, 1000, 2, {"", 0, 0, 2, 10}},
        {"eleven Section1 entries", stream, 1000, 2, {"", 11, 0, 0, 10}},
        {"fifty-one Section2 entries", stream, 1000, 2, {"", 1, 51, 0, 10}},
        {"a third of the block size", stream, 1000, 2, {"", 1, 0, 0, 0, kFrameKindKey, atLimit}},
    };
    auto writer = C::Query<WriteQuery>(rig.db(), IID_WriteQuery);
    ASSERT_TRUE(writer) << writer.code;
    for (const Case& c : cases) {
        C::RecordBuilder b(c.stream);
        b.Time(c.time).Flags(c.flags).BlockSize(blockSize);
        Fill(b, c.shape, 5);
        const BlobRecord* out = nullptr;
        // Each row spoils one thing in an otherwise acceptable record, so the refusal can be put
        // down to that.
        EXPECT_EQ(b.Build(out), kResultInvalidArgument) << c.what;
        EXPECT_EQ(out, nullptr) << c.what << ": out is left alone";
        // Record gives access to the content even though Build refused it, so the same bytes can
        // go straight to the library. This holds the check in the builder and the one in the
        // library to the same answer.
        EXPECT_EQ(writer->QueryStream(&b.Record()), b.Check()) << c.what;
    }
    // Without BlockSize the builder holds records to the smallest block size there is.
    C::RecordBuilder small(stream);
    // The payload alone is a third of the smallest block size, so the header and the entry push
    // the record over the limit. With a block four times as large the same record fits.
    small.Time(1000).Flags(2).AddFrame(kFrameKindKey, Pattern(kBlockSize32MiB / 3, 1));
    EXPECT_EQ(small.Check(), kResultInvalidArgument);
    small.BlockSize(kBlockSize128MiB);
    EXPECT_EQ(small.Check(), kResultOk);
}

TEST(ClientRecords, TheReaderRefusesABufferThatDoesNotHoldTheWholeRecord) {
    // A record built in memory, laid out in a buffer the way playback lays it out.
    const std::vector<uint8_t> payload = Pattern(64, 9);
    SerialBuffer buffer;
    // The header takes the first 128 bytes, the entry follows it and the payload follows the
    // entry. The buffer ends exactly with the payload, so one byte more already lies outside.
    const size_t entryAt = 128, payloadAt = entryAt + sizeof(Section1Entry);
    ASSERT_TRUE(buffer.SetMaxSize(payloadAt + payload.size()));
    uint8_t* base = buffer.GetBuffer();
    Section1Entry entry = C::FrameEntry(kFrameKindKey);
    entry.payloadLength = payload.size();
    // Entries refer to payloads by address and not by offset, so the pointer has to lead into this
    // very buffer. The section pointer in the header works the same way.
    entry.payload = base + payloadAt;
    BlobRecord h{};
    h.size = sizeof(BlobRecord);
    h.streamGuid = Guid::Generate();
    h.channel = 1;
    h.time = 5000;
    h.flags = 2;
    h.mask = kMaskSection1;
    h.section1 = reinterpret_cast<const Section1Entry*>(base + entryAt);
    h.section1Size = sizeof(Section1Entry) + payload.size();
    h.section1Count = 1;
    // Writes header, entry and payload afresh each time, so the damage of one case does not carry
    // over to the next.
    const auto write = [&](const BlobRecord& header, const Section1Entry& e) {
        std::memcpy(base, &header, sizeof header);
        std::memcpy(base + entryAt, &e, sizeof e);
        std::memcpy(base + payloadAt, payload.data(), payload.size());
    };
    write(h, entry);
    C::RecordReader reader;
    ASSERT_EQ(reader.Open(buffer), kResultOk);
    EXPECT_TRUE(reader.IsKeyFrame());
    EXPECT_EQ(reader.Time(), 5000);
    ASSERT_EQ(reader.Section1().size(), 1u);
    EXPECT_EQ(std::memcmp(C::PayloadOf(reader.Section1()[0]).data(), payload.data(), payload.size()), 0);

    struct Case {
        const char* what;
        void (*spoil)(BlobRecord&, Section1Entry&);
    };
    const Case cases[] = {
        {"header size not 128", [](BlobRecord& r, Section1Entry&) { r.size = 127; }},
        {"entries beyond the buffer", [](BlobRecord& r, Section1Entry&) { r.section1Count = 2; }},
        {"entries not aligned", [](BlobRecord& r, Section1Entry&) {
             // One byte further on, the entry starts at offset 129 instead of 128. The address is
             // still inside the buffer but no longer fit for the entry type.
             r.section1 = reinterpret_cast<const Section1Entry*>(reinterpret_cast<const uint8_t*>(r.section1) + 1);
         }},
        {"a payload longer than the buffer", [](BlobRecord&, Section1Entry& e) { e.payloadLength += 1; }},
        {"a payload outside the buffer", [](BlobRecord&, Section1Entry& e) { e.payload = e.payload - 4096; }},
    };
    for (const Case& c : cases) {
        // The damage is done to copies, so h and entry stay valid as the starting point for the
        // next case.
        BlobRecord spoiled = h;
        Section1Entry spoiledEntry = entry;
        c.spoil(spoiled, spoiledEntry);
        write(spoiled, spoiledEntry);
        C::RecordReader r;
        EXPECT_EQ(r.Open(buffer), kResultBadHeader) << c.what;
        EXPECT_FALSE(r.IsOpen()) << c.what;
        // After a refusal the sections have to be empty, so a caller who ignores the code does not
        // walk through pointers that failed the check.
        EXPECT_TRUE(r.Section1().empty()) << c.what;
    }
    SerialBuffer tiny;
    ASSERT_TRUE(tiny.SetMaxSize(64));
    // This reader was open on a valid record before. A refused Open must close it, not leave it
    // showing the earlier record.
    EXPECT_EQ(reader.Open(tiny), kResultBadHeader) << "smaller than a record header";
    EXPECT_FALSE(reader.IsOpen());
}

}  // namespace
