// FileLock: one holder at a time, also within one process; the holder's process id readable by
// whoever meets the lock; given up by Release and by the object's end.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Bases/FileLock.h"
#include "support/TempDir.h"

namespace {

using Drovik::FileLock;

TEST(BasesFileLockTest, OneHolderAtATimeWithItsProcessId) {
    CorvaneTest::TempDir dir;
    const std::wstring path = dir.Sub(L"Database.lck");
    uint64_t holder = 1;
    EXPECT_FALSE(FileLock::IsTaken(path, holder)) << "no file yet";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path))) << "asking creates nothing";

    FileLock first;
    ASSERT_EQ(first.Take(path, holder), FileLock::Result::kTaken);
    EXPECT_TRUE(first.IsHeld());
    EXPECT_TRUE(FileLock::IsTaken(path, holder));
    EXPECT_EQ(holder, FileLock::ProcessId());
    {
        FileLock second;
        EXPECT_EQ(second.Take(path, holder), FileLock::Result::kHeld);
        EXPECT_EQ(holder, FileLock::ProcessId());
        EXPECT_FALSE(second.IsHeld());
    }
    first.Release();
    EXPECT_FALSE(FileLock::IsTaken(path, holder));
    {
        FileLock third;
        EXPECT_EQ(third.Take(path, holder), FileLock::Result::kTaken);
    }  // given up at its end
    FileLock fourth;
    EXPECT_EQ(fourth.Take(path, holder), FileLock::Result::kTaken);
}

TEST(BasesFileLockTest, AFolderThatDoesNotExistFails) {
    CorvaneTest::TempDir dir;
    FileLock lock;
    uint64_t holder = 0;
    EXPECT_EQ(lock.Take(dir.Sub(L"missing/Database.lck"), holder), FileLock::Result::kFailed);
    EXPECT_FALSE(lock.IsHeld());
}

}  // namespace
