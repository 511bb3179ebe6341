// Opening the block files and the last-block file: three attempts, a pause after each failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"
#include "Platform/Database/Impl/File/CvnLastBlockFileIo.h"
#include "Platform/Database/Impl/File/CvnSchemaFileIo.h"
#include "support/TempDir.h"

namespace Drovik::Corvane {
namespace {

// Counts the opens and refuses the first `refuse` of them as held by another process.
class CountingOpenEnv : public FileEnvWrapper {
public:
    explicit CountingOpenEnv(int refuse) : FileEnvWrapper(FileEnv::Platform()), refuse_(refuse) {}
    // The count goes up before the comparison, so a refused open counts too. With refuse_ at 1,
    // the first open makes opens_ 1 and is refused; the second makes it 2 and goes on to the
    // platform.
    std::unique_ptr<FileHandle> Open(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition,
                                     FileError* error) override {
        if (++opens_ <= refuse_) {
            // The error pointer is optional, so it is checked before the code is stored.
            if (error) *error = FileError::kSharingViolation;
            return nullptr;
        }
        return FileEnvWrapper::Open(path, access, share, disposition, error);
    }
    int opens() const { return opens_; }

private:
    int refuse_;
    int opens_ = 0;
};

class DatabaseFileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        existing_ = dir_.path() / "Database.lbk";
        // The temporary stream closes at the end of the statement, so the one-byte file is
        // complete before a test opens it.
        std::ofstream(existing_, std::ios::binary) << "x";
    }
    void TearDown() override { FileEnv::SetCurrent(nullptr); }

    CorvaneTest::TempDir dir_;
    std::filesystem::path existing_;
};

TEST_F(DatabaseFileIoTest, MissingFileFailsAfterThreeAttempts) {
    // Nothing is refused here: each failure comes from the platform itself, which shows that a
    // missing file is retried like a held one.
    CountingOpenEnv env(0);
    FileEnv::SetCurrent(&env);
    LastBlockFileIo file;
    EXPECT_EQ(file.Open((dir_.path() / "missing.lbk").wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 0);
    EXPECT_EQ(env.opens(), 3);
    EXPECT_EQ(file.GetLastError(), FileError::kNotFound);
    EXPECT_EQ(file.IsOpened(), 0);
}

TEST_F(DatabaseFileIoTest, FileHeldForAMomentOpensOnALaterAttempt) {
    const struct {
        int refused;
        int result;
        // Two refusals still leave the third attempt to succeed; three use up every attempt, and
        // no fourth open is made.
        int opens;
    } kCases[] = {{0, 1, 1}, {1, 1, 2}, {2, 1, 3}, {3, 0, 3}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.refused);
        CountingOpenEnv env(c.refused);
        FileEnv::SetCurrent(&env);
        BlobIndexFileIo file;  // block files open through the same retry
        FileIo& asFileIo = file;
        EXPECT_EQ(asFileIo.Open(existing_.wstring(), kAccessRead, kShareReadWrite, kOpenExisting), c.result);
        EXPECT_EQ(env.opens(), c.opens);
        EXPECT_EQ(file.IsOpened(), c.result);
        // The environment dies with this iteration, so it must not stay installed beyond it.
        FileEnv::SetCurrent(nullptr);
    }
}

TEST_F(DatabaseFileIoTest, SchemaFileIsOpenedOnce) {
    // A single refusal would be survived by a second attempt, so a result of 0 after one open
    // proves there is none.
    CountingOpenEnv env(1);
    FileEnv::SetCurrent(&env);
    SchemaFileIo file;
    EXPECT_EQ(file.Open(existing_.wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 0);
    EXPECT_EQ(env.opens(), 1);
}

}  // namespace
}  // namespace Drovik::Corvane
