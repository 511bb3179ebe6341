// FileEnvScope and FileEnv::Bound: a thread's own file environment, how scopes nest and give way,
// and how a Thread carries its starter's binding into its body.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "Platform/Bases/Event.h"
#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/Thread.h"
#include "support/CountingFileEnv.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik;
using CorvaneTest::CountingFileEnv;

constexpr uint32_t kBound = 10000;  // upper bound of every wait that must succeed

// Puts the process-wide environment back whatever a test leaves.
class BasesFileEnvScopeTest : public ::testing::Test {
protected:
    void TearDown() override { FileEnv::SetCurrent(nullptr); }

    CountingFileEnv a_{FileEnv::Platform()};
    CountingFileEnv b_{FileEnv::Platform()};
    CountingFileEnv processWide_{FileEnv::Platform()};
};

TEST_F(BasesFileEnvScopeTest, AScopeBindsItsEnvironmentAndPutsTheFormerOneBack) {
    FileEnv::SetCurrent(&processWide_);
    ASSERT_EQ(FileEnv::Bound(), nullptr);
    ASSERT_EQ(FileEnv::Current(), &processWide_);
    {
        const FileEnvScope scope(&a_);
        EXPECT_EQ(FileEnv::Bound(), &a_);
        EXPECT_EQ(FileEnv::Current(), &a_) << "the thread's binding comes before the process-wide environment";
        FileEnv::SetCurrent(nullptr);
        EXPECT_EQ(FileEnv::Current(), &a_) << "changing the process-wide environment leaves the binding";
        FileEnv::SetCurrent(&processWide_);
    }
    EXPECT_EQ(FileEnv::Bound(), nullptr);
    EXPECT_EQ(FileEnv::Current(), &processWide_);
}

// Each row binds one more scope inside the ones above it: what the thread sees there, and again
// after the inner rows have ended.
TEST_F(BasesFileEnvScopeTest, ScopesNestAndNullBindsNone) {
    FileEnv::SetCurrent(&processWide_);
    struct Level {
        FileEnv* bind;
        FileEnv* current;  // FileEnv::Current inside the scope
    };
    const Level levels[] = {
        {&a_, &a_},
        {&b_, &b_},
        {nullptr, &processWide_},  // null: back to the process-wide environment
        {&a_, &a_},                // a binding under a null one
    };
    std::function<void(size_t)> enter = [&](size_t i) {
        if (i == std::size(levels)) return;
        const FileEnvScope scope(levels[i].bind);
        EXPECT_EQ(FileEnv::Bound(), levels[i].bind) << "level " << i;
        EXPECT_EQ(FileEnv::Current(), levels[i].current) << "level " << i;
        enter(i + 1);
        EXPECT_EQ(FileEnv::Bound(), levels[i].bind) << "level " << i << " after the inner scopes";
        EXPECT_EQ(FileEnv::Current(), levels[i].current) << "level " << i << " after the inner scopes";
    };
    enter(0);
    EXPECT_EQ(FileEnv::Bound(), nullptr);
    EXPECT_EQ(FileEnv::Current(), &processWide_);
}

// A thread body that notes the environment it finds, opens a file (the way the library's read
// path asks for the environment) and then waits to be let go.
class Probe : public ThreadHandler {
public:
    explicit Probe(std::wstring path) : path_(std::move(path)) {
        look_.Create(1, 0);
        seen_.Create(1, 0);
    }
    int OnThreadHandlerEntry(Thread&) override {
        look_.Wait(kBound);
        bound = FileEnv::Bound();
        current = FileEnv::Current();
        FileIo file;
        opened = file.Open(path_, kAccessRead, kShareReadWrite, kOpenExisting) != 0;
        seen_.Set();
        return 0;
    }
    void Look() { look_.Set(); }
    bool WaitSeen() { return seen_.Wait(kBound) != 0; }

    std::atomic<FileEnv*> bound{nullptr};
    std::atomic<FileEnv*> current{nullptr};
    std::atomic<bool> opened{false};

private:
    std::wstring path_;
    Event look_;
    Event seen_;
};

TEST_F(BasesFileEnvScopeTest, AThreadStartedInAScopeRunsInItsEnvironmentAndOthersDoNot) {
    CorvaneTest::TempDir dir;
    const std::wstring fileA = dir.Sub(L"a.bin");
    const std::wstring fileOther = dir.Sub(L"other.bin");
    std::ofstream(std::filesystem::path(fileA)) << "a";
    std::ofstream(std::filesystem::path(fileOther)) << "o";
    FileEnv::SetCurrent(&processWide_);

    // Already running when the scope is made: a binding of another thread never reaches it.
    Probe early(fileOther);
    Thread earlyThread;
    earlyThread.SetThreadHandler(&early);
    ASSERT_TRUE(earlyThread.StartThread(0));

    Probe inScope(fileA);
    Thread inScopeThread;
    inScopeThread.SetThreadHandler(&inScope);
    {
        const FileEnvScope scope(&a_);
        // Started suspended in the scope, resumed after it ended: the start decides.
        ASSERT_TRUE(inScopeThread.StartThread(1));
    }
    ASSERT_TRUE(inScopeThread.ResumeThread());

    early.Look();
    inScope.Look();
    ASSERT_TRUE(early.WaitSeen());
    ASSERT_TRUE(inScope.WaitSeen());
    ASSERT_TRUE(inScopeThread.StopThread(kBound, 1));
    ASSERT_TRUE(earlyThread.StopThread(kBound, 1));

    EXPECT_EQ(inScope.bound.load(), &a_) << "the body carries its starter's binding";
    EXPECT_EQ(inScope.current.load(), &a_);
    EXPECT_EQ(early.bound.load(), nullptr);
    EXPECT_EQ(early.current.load(), &processWide_);
    EXPECT_TRUE(inScope.opened.load());
    EXPECT_TRUE(early.opened.load());
    EXPECT_GT(a_.Operations(L"a.bin"), 0u) << "the open went through the bound environment";
    EXPECT_EQ(processWide_.Operations(L"a.bin"), 0u);
    EXPECT_EQ(a_.Operations(L"other.bin"), 0u);
    EXPECT_GT(processWide_.Operations(L"other.bin"), 0u);

    // Started again from a thread without a binding, the same Thread runs in the process-wide
    // environment: nothing of the first start is kept.
    Probe again(fileA);
    inScopeThread.SetThreadHandler(&again);
    ASSERT_TRUE(inScopeThread.StartThread(0));
    again.Look();
    ASSERT_TRUE(again.WaitSeen());
    ASSERT_TRUE(inScopeThread.StopThread(kBound, 1));
    EXPECT_EQ(again.bound.load(), nullptr);
    EXPECT_EQ(again.current.load(), &processWide_);
}

}  // namespace
