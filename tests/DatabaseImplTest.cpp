// The root object: life cycle, reference counting, interface identifiers and the error handler.
#include <gtest/gtest.h>

#include <vector>

#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/Face/CvnErrorObserver.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"
#include "support/RecordingObserver.h"

namespace {

using namespace Drovik::Corvane;
using CorvaneTest::RecordingObserver;

// The interface identifiers for checks that must hold whichever one is asked for. IID_Upgrader is
// among them although an initialised root refuses it.
const Guid kAllIds[] = {IID_Mount, IID_Cfg, IID_Upgrader, IID_Recovery, IID_WriteQuery,
                        IID_ReadQuery, IID_StatisticsQuery, IID_Timeline};

// Owns the one reference that CreateDatabase hands out and gives it back at the end of the test.
// The observer is a member, so it is destroyed only after the destructor's body: events sent
// during the final Release still find it alive.
struct Root {
    explicit Root(uint32_t mode, uint32_t number = 7) {
        // The mode arrives as a plain number so that tests can pass values outside the
        // enumeration. Creation is expected to succeed even for those; the mode is judged later,
        // by Initialize. EXPECT is used because the ASSERT macros return from the function, which
        // a constructor does not allow.
        EXPECT_EQ(CreateDatabase(db, static_cast<DatabaseMode>(mode), number), kResultOk);
        db->SetObserver(&observer);
    }
    ~Root() {
        if (db) db->Release();
    }
    Database* db = nullptr;
    RecordingObserver observer;
};

// An object whose destruction can be seen.
class Probe : public DatabaseUnknown {
public:
    // The flag belongs to the test and must outlive the probe, since the destructor writes through
    // the pointer.
    explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
    ~Probe() override { *destroyed_ = true; }

private:
    bool* destroyed_;
};

TEST(ReferenceCounting, CreateDatabaseHandsOutCountOne) {
    Database* db = nullptr;
    ASSERT_EQ(CreateDatabase(db, kDatabaseModePreallocated, 1), kResultOk);
    ASSERT_NE(db, nullptr);
    // Creation already counts as the caller's reference, so one Release without any AddRef is
    // enough to destroy the root.
    EXPECT_EQ(db->GetRef(), 1u);
    EXPECT_EQ(db->AddRef(), 2u);
    EXPECT_EQ(db->Release(), 1u);
    EXPECT_EQ(db->Release(), 0u);  // destroyed
}

TEST(ReferenceCounting, ReleaseAtZeroDestroys) {
    bool destroyed = false;
    auto* probe = new Probe(&destroyed);
    // A directly constructed object starts at 0, unlike a root from CreateDatabase, which starts
    // at 1. Release at 0 must destroy it and return 0 rather than wrap round to a huge unsigned
    // count.
    EXPECT_EQ(probe->GetRef(), 0u);
    EXPECT_EQ(probe->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(ReferenceCounting, CountsAcrossThreads) {
    bool destroyed = false;
    auto* probe = new Probe(&destroyed);
    // This reference keeps the count at 1 or more while the threads run. Without it, a worker's
    // Release could bring the count to 0 and destroy the probe while other threads still use it.
    probe->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([probe] {
            for (int i = 0; i < 10000; ++i) {
                probe->AddRef();
                probe->Release();
            }
        });
    for (auto& t : threads) t.join();
    // The 40000 pairs of AddRef and Release cancel out, which leaves the reference taken before
    // the threads started. An update lost between threads would show as another count or as an
    // early destruction.
    EXPECT_EQ(probe->GetRef(), 1u);
    EXPECT_FALSE(destroyed);
    probe->Release();
    EXPECT_TRUE(destroyed);
}

TEST(ReferenceCounting, OnlyTheRootAnswersQueryInterface) {
    Root root(kDatabaseModePreallocated);
    ASSERT_EQ(root.db->Initialize(0), kResultOk);
    Unknown* cfg = nullptr;
    ASSERT_EQ(root.db->QueryInterface(IID_Cfg, cfg), kResultOk);
    for (const Guid& id : kAllIds) {
        // A made-up address that is never dereferenced. Finding it unchanged afterwards shows that
        // a refused request leaves the output parameter alone, which a null start value could not
        // tell from a reset to null.
        Unknown* out = reinterpret_cast<Unknown*>(0x1234);
        // The list includes IID_Cfg, so the object refuses even its own identifier.
        EXPECT_EQ(cfg->QueryInterface(id, out), kResultNotSupported);
        EXPECT_EQ(out, reinterpret_cast<Unknown*>(0x1234));
    }
    // The child is given back before root goes out of scope and releases the database.
    cfg->Release();
}

TEST(EntryPoints, VersionsAreOne) {
    EXPECT_EQ(GetDatabaseVersion(), 1u);
    EXPECT_EQ(GetDatabaseFileFormatVersion(), 1u);
}

TEST(InterfaceIds, RegistryFormAndByteLayout) {
    EXPECT_EQ(IID_Mount.ToString(1), L"{99F23582-C78D-4E05-86D5-367A7D64EEE3}");
    EXPECT_EQ(IID_Cfg.ToString(1), L"{8FA73FB2-9C45-482F-9532-E5EB6BA67567}");
    EXPECT_EQ(IID_Upgrader.ToString(1), L"{8630E8E3-28C1-44B3-A214-583C774B43CC}");
    EXPECT_EQ(IID_Recovery.ToString(1), L"{4DE8D107-9251-4C35-81AA-E40922CB0C58}");
    EXPECT_EQ(IID_WriteQuery.ToString(1), L"{9E6ECE46-21DA-4F79-98D8-9A209E00BE5C}");
    EXPECT_EQ(IID_ReadQuery.ToString(1), L"{90BE5588-79DA-4C61-94D1-3AA60DDF074D}");
    EXPECT_EQ(IID_StatisticsQuery.ToString(1), L"{8E2C7830-9263-4126-9948-AC9C69B78C39}");
    EXPECT_EQ(IID_Timeline.ToString(1), L"{678B7BA8-3D17-4595-99C2-143C1F582CB1}");
    uint8_t bytes[16];
    IID_Mount.ToBytes(bytes);
    // The first three fields are stored low byte first and the last eight bytes in the order of
    // the text: 99F23582 becomes 82 35 F2 99, C78D becomes 8D C7 and 4E05 becomes 05 4E, while
    // 86D5 stays 86 D5.
    const uint8_t expected[16] = {0x82, 0x35, 0xF2, 0x99, 0x8D, 0xC7, 0x05, 0x4E,
                                  0x86, 0xD5, 0x36, 0x7A, 0x7D, 0x64, 0xEE, 0xE3};
    EXPECT_EQ(0, memcmp(bytes, expected, 16));
}

TEST(RootLifeCycle, InitializeAcceptsOnlyModesOneThreeFiveSix) {
    struct Case {
        uint32_t mode;
        int result;
    } cases[] = {{0, kResultNotPermitted}, {1, kResultOk},           {2, kResultNotPermitted}, {3, kResultOk},
                 {4, kResultNotPermitted}, {5, kResultOk},           {6, kResultOk},
                 {7, kResultNotPermitted}, {0xFFFFFFFFu, kResultNotPermitted}};
    for (const Case& c : cases) {
        // Each mode gets a fresh root, so an earlier success or refusal cannot influence the next
        // case.
        Root root(c.mode);
        EXPECT_EQ(root.db->Initialize(0), c.result) << "mode " << c.mode;
        EXPECT_EQ(root.db->IsInitialized(), c.result == kResultOk ? 1 : 0) << "mode " << c.mode;
        // A refused Initialize must stay silent: the observer hears of success only.
        EXPECT_EQ(root.observer.Count("OnInitialized"), c.result == kResultOk ? 1u : 0u);
    }
}

TEST(RootLifeCycle, ModeAndNumberAreKept) {
    // The number uses the full 32 bits with the top bit set, so a detour through a narrower or
    // signed type would be likely to show.
    Root root(kDatabaseModeOnDemand, 0xDEADBEEF);
    EXPECT_EQ(root.db->GetDatabaseMode(), 3u);
    EXPECT_EQ(root.db->GetDatabaseNumber(), 0xDEADBEEFu);
}

TEST(RootLifeCycle, EventsInOrderAndIdempotentSteps) {
    Root root(kDatabaseModePreallocated);
    // Start needs an initialised root and fails without one, whereas Stop has nothing to undo and
    // reports success. Neither sends an event.
    EXPECT_EQ(root.db->Start(), kResultNotInitialized);
    EXPECT_EQ(root.db->Stop(), kResultOk);  // not started: nothing sent
    EXPECT_TRUE(root.observer.Names().empty());

    ASSERT_EQ(root.db->Initialize(1 << 20), kResultOk);
    EXPECT_EQ(root.db->Initialize(1 << 20), kResultOk);  // second time: nothing new
    ASSERT_EQ(root.db->Start(), kResultOk);
    EXPECT_EQ(root.db->Start(), kResultOk);
    EXPECT_EQ(root.db->IsStarted(), 1);
    EXPECT_EQ(root.db->Stop(), kResultOk);
    EXPECT_EQ(root.db->IsStarted(), 0);
    ASSERT_EQ(root.db->Start(), kResultOk);
    // The root is running at this point, so this one call has to send OnStopped before
    // OnUninitialized.
    root.db->Uninitialize(0);  // stops first
    root.db->Uninitialize(0);  // nothing
    EXPECT_EQ(root.db->IsInitialized(), 0);

    // Each event stands for a real change of state. Start is called four times after
    // Initialize-related checks begin, but only two calls that change the state appear here; the
    // repeated calls add nothing.
    const std::vector<std::string> expected = {"OnInitialized", "OnStarted", "OnStopped", "OnStarted",
                                               "OnStopped", "OnUninitialized"};
    EXPECT_EQ(root.observer.Names(), expected);

    // A root can be initialised again after Uninitialize.
    EXPECT_EQ(root.db->Initialize(0), kResultOk);
    EXPECT_EQ(root.db->IsInitialized(), 1);
}

TEST(RootQueryInterface, BeforeInitializeEveryIdGivesNotInitialized) {
    Root root(kDatabaseModePreallocated);
    for (const Guid& id : kAllIds) {
        Unknown* out = nullptr;
        // The check for initialisation comes before any look at the identifier: even IID_Upgrader,
        // refused as not permitted later on, gives this code here.
        EXPECT_EQ(root.db->QueryInterface(id, out), kResultRootNotInitialized);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(RootQueryInterface, UpgraderAndUnknownIds) {
    Root root(kDatabaseModePreallocated);
    ASSERT_EQ(root.db->Initialize(0), kResultOk);
    Unknown* out = reinterpret_cast<Unknown*>(0x55);
    // The upgrader's identifier is recognised but refused, which gives a different code from an
    // identifier the root does not know.
    EXPECT_EQ(root.db->QueryInterface(IID_Upgrader, out), kResultNotPermitted);
    EXPECT_EQ(out, reinterpret_cast<Unknown*>(0x55));
    Guid other(0x12345678, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    EXPECT_EQ(root.db->QueryInterface(other, out), kResultUnknownInterface);
    // The null identifier gets no special treatment and counts as unknown.
    EXPECT_EQ(root.db->QueryInterface(Guid::None(), out), kResultUnknownInterface);
    EXPECT_EQ(out, reinterpret_cast<Unknown*>(0x55));
}

TEST(RootQueryInterface, WriteQueryRefusedInReadOnlyMode) {
    // Initialize accepts this mode; the refusal comes only when the writer is asked for.
    Root root(kDatabaseModeReadOnly);
    ASSERT_EQ(root.db->Initialize(0), kResultOk);
    Unknown* out = nullptr;
    EXPECT_EQ(root.db->QueryInterface(IID_WriteQuery, out), kResultNotPermitted);
    EXPECT_EQ(out, nullptr);
}

TEST(RootQueryInterface, EveryCfgRequestIsANewObject) {
    Root root(kDatabaseModePreallocated);
    ASSERT_EQ(root.db->Initialize(0), kResultOk);
    Unknown* a = nullptr;
    Unknown* b = nullptr;
    ASSERT_EQ(root.db->QueryInterface(IID_Cfg, a), kResultOk);
    ASSERT_EQ(root.db->QueryInterface(IID_Cfg, b), kResultOk);
    EXPECT_NE(a, b);
    // The root keeps no reference to a Cfg object: the count of 1 belongs to the client, whose
    // single Release therefore destroys it.
    EXPECT_EQ(a->GetRef(), 1u);
    EXPECT_NE(dynamic_cast<Cfg*>(a), nullptr);
    auto* impl = static_cast<DatabaseImpl*>(root.db);
    // Taken while both Cfg objects are alive, so an equal count after their release shows that
    // they were neither listed as read queries nor removed as such.
    const size_t before = impl->GetReadQueryCount();
    EXPECT_EQ(a->Release(), 0u);  // OnChildDestroyed leaves the read list alone
    EXPECT_EQ(b->Release(), 0u);
    EXPECT_EQ(impl->GetReadQueryCount(), before);
}

TEST(RootQueryInterface, KeptServicesAreOneObjectCountingEveryRequest) {
    Root root(kDatabaseModePreallocated);
    ASSERT_EQ(root.db->Initialize(0), kResultOk);
    for (const Guid& id : {IID_Timeline, IID_Mount, IID_WriteQuery}) {
        Unknown* a = nullptr;
        Unknown* b = nullptr;
        ASSERT_EQ(root.db->QueryInterface(id, a), kResultOk);
        ASSERT_EQ(root.db->QueryInterface(id, b), kResultOk);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a->GetRef(), 3u);  // the root's own reference and one per request
        a->Release();
        b->Release();
        // The object survives both releases because the root still holds its own reference, which
        // is why the pointer can be read here.
        EXPECT_EQ(a->GetRef(), 1u);
    }
}

TEST(RootQueryInterface, EveryReadQueryIsNewAndListedUntilDestroyed) {
    Root root(kDatabaseModeReadOnly);
    ASSERT_EQ(root.db->Initialize(0), kResultOk);
    auto* impl = static_cast<DatabaseImpl*>(root.db);
    Unknown* a = nullptr;
    Unknown* b = nullptr;
    ASSERT_EQ(root.db->QueryInterface(IID_ReadQuery, a), kResultOk);
    ASSERT_EQ(root.db->QueryInterface(IID_ReadQuery, b), kResultOk);
    EXPECT_NE(a, b);
    EXPECT_EQ(impl->GetReadQueryCount(), 2u);
    // Each read query has the client's reference only, so this Release destroys it and takes its
    // entry, and no other, off the root's list.
    a->Release();
    EXPECT_EQ(impl->GetReadQueryCount(), 1u);
    b->Release();
    EXPECT_EQ(impl->GetReadQueryCount(), 0u);
}

TEST(RootLifeCycle, UninitializeDestroysKeptServicesWhateverTheirCount) {
    Root root(kDatabaseModePreallocated);
    ASSERT_EQ(root.db->Initialize(0), kResultOk);
    Unknown* writer = nullptr;
    ASSERT_EQ(root.db->QueryInterface(IID_WriteQuery, writer), kResultOk);
    writer->AddRef();  // a client holding two references
    // One reference from the root, one from the request and one from AddRef make three.
    EXPECT_EQ(writer->GetRef(), 3u);
    auto* impl = static_cast<DatabaseImpl*>(root.db);
    EXPECT_NE(impl->GetWriter(), nullptr);
    root.db->Uninitialize(0);  // destroys the writer; the client's pointers are dead now
    // The getters return null after Uninitialize instead of the old pointers. The test never
    // releases writer again, because the object behind its two references is gone.
    EXPECT_EQ(impl->GetWriter(), nullptr);
    EXPECT_EQ(impl->GetMountImpl(), nullptr);
    EXPECT_EQ(impl->GetSchemaManager(), nullptr);
    ASSERT_EQ(root.db->Initialize(0), kResultOk);
    Unknown* fresh = nullptr;
    ASSERT_EQ(root.db->QueryInterface(IID_WriteQuery, fresh), kResultOk);
    EXPECT_EQ(fresh->GetRef(), 2u);  // a new writer: the root's reference and this request
    fresh->Release();
}

// Records the observer calls of the error handler.
class ErrorSink : public ErrorObserver {
public:
    void OnError(uint32_t code, uint64_t context) override { errors.push_back({code, context}); }
    // Kept apart from the plain errors, so that a report arriving through the wrong call fails the
    // test.
    void OnFileError(uint32_t code, uint64_t context) override { fileErrors.push_back({code, context}); }
    std::vector<std::pair<uint32_t, uint64_t>> errors, fileErrors;
};

TEST(ErrorHandler, FileErrorsAreFiltered) {
    ErrorHandlerImpl handler;
    handler.ReportFileError("x.cpp", 1, kResultShortFile, 9);  // no observer yet: dropped
    ErrorSink sink;
    handler.SetErrorObserver(&sink);
    const struct {
        uint32_t code;
        bool forwarded;
    } cases[] = {{kResultOpenFailed, true},  {kResultShortFile, true},  {kResultBadHeader, true},
                 {kResultFileError, true},   {kResultDataMismatch, true}, {kResultWriteFailed, true},
                 {kResultFlushFailed, true}, {kResultSeekFailed, false}, {kResultOk, false},
                 {kResultOverwritten, false}};
    // Each context is its code plus one, so the pairs differ from case to case and show whether
    // code and context arrive together and unswapped.
    for (const auto& c : cases) handler.ReportFileError("x.cpp", 1, c.code, c.code + 1);
    // Built from the same table in the same order, so the comparison covers the order of the
    // reports as well as which of them pass.
    std::vector<std::pair<uint32_t, uint64_t>> expected;
    for (const auto& c : cases)
        if (c.forwarded) expected.push_back({c.code, c.code + 1});
    EXPECT_EQ(sink.fileErrors, expected);
    EXPECT_TRUE(sink.errors.empty());
}

TEST(ErrorHandler, EveryErrorIsForwarded) {
    ErrorHandlerImpl handler;
    ErrorSink sink;
    handler.SetErrorObserver(&sink);
    handler.ReportError("x.cpp", 1, kResultWriteFailed, 5);
    // No filter applies to ReportError: a code that has no name here is passed on like
    // kResultWriteFailed, with its context.
    handler.ReportError("x.cpp", 2, 12345, 6);
    const std::vector<std::pair<uint32_t, uint64_t>> expected = {{kResultWriteFailed, 5}, {12345, 6}};
    EXPECT_EQ(sink.errors, expected);
    EXPECT_TRUE(sink.fileErrors.empty());
}

TEST(ErrorHandler, RootForwardsToTheClientObserver) {
    Root root(kDatabaseModePreallocated);
    ASSERT_EQ(root.db->Initialize(0), kResultOk);
    auto* impl = static_cast<DatabaseImpl*>(root.db);
    ErrorHandler* handler = impl->GetErrorHandler();
    ASSERT_NE(handler, nullptr);
    handler->ReportFileError("x.cpp", 1, kResultSeekFailed, 1);   // reaches no observer
    handler->ReportFileError("x.cpp", 1, kResultShortFile, 2);    // reaches OnFileError
    handler->ReportError("x.cpp", 1, kResultNoMemory, 3);         // reaches OnError
    auto events = root.observer.Events();
    // Fatal on a mismatch, because the lines below index into the list. The seek failure is
    // filtered out, which leaves one event from Initialize and two from the reports.
    ASSERT_EQ(events.size(), 3u);  // OnInitialized, OnFileError, OnError
    EXPECT_EQ(events[1].name, "OnFileError");
    EXPECT_EQ(events[1].value, uint64_t{kResultShortFile});
    // The first value carries the code and the second the context given to ReportFileError.
    EXPECT_EQ(events[1].value2, 2u);
    EXPECT_EQ(events[2].name, "OnError");
    EXPECT_EQ(events[2].value, uint64_t{kResultNoMemory});
}

}  // namespace
