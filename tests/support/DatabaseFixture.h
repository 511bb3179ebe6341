// A root in a chosen DatabaseMode for tests that work through the public interface, with its own
// temporary directories and an observer that records every event.
//
//   CorvaneTest::DatabaseFixture fx(kDatabaseModePreallocated);
//   ASSERT_EQ(fx.Initialize(), kResultOk);
//   VolumeInfo v = fx.NewVolume(fx.MakeDir(L"vol1"), 0x40000000);
//   ASSERT_EQ(fx.mount()->MountVolume(v), kResultOk);
//   ASSERT_TRUE(fx.WaitMounted(v.VolumeId));
//
// While a fixture lives: the volume list file goes to a temporary module directory
// (SetModuleDirOverride), the drive scan sees only the roots given to SetDriveRoots (none by
// default), and block files are made sparse (SetSparseFiles) unless the settings say otherwise.
// Everything is put back when the fixture goes. Only one fixture may live at a time.
//
// For every test of the suite, the drive scan is pointed at no drive at all unless a test says
// otherwise, so that no test probes the machine's real drives (a global test environment of this
// file).
//
// Also here: OpenGate, a file environment that holds the opens of chosen files until released, so
// that a test can stop a background thread at a known point.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Bases/Event.h"
#include "Platform/Bases/FileEnv.h"
#include "Platform/Database/Database.h"
#include "support/RecordingObserver.h"
#include "support/TempDir.h"

namespace Drovik::Corvane {
class DatabaseImpl;
}

namespace CorvaneTest {

struct DatabaseSettings {
    uint32_t mode = Drovik::Corvane::kDatabaseModePreallocated;
    uint32_t number = 1;
    uint64_t timelineLimit = 64ull << 20;
    bool sparseFiles = true;
};

class DatabaseFixture {
public:
    explicit DatabaseFixture(const DatabaseSettings& settings);
    explicit DatabaseFixture(uint32_t mode = Drovik::Corvane::kDatabaseModePreallocated, uint32_t number = 1);
    ~DatabaseFixture();
    DatabaseFixture(const DatabaseFixture&) = delete;
    DatabaseFixture& operator=(const DatabaseFixture&) = delete;

    Drovik::Corvane::Database* db() const { return db_; }
    // The root behind db() (white-box access to its services).
    Drovik::Corvane::DatabaseImpl* impl() const;
    RecordingObserver& observer() { return observer_; }
    const DatabaseSettings& settings() const { return settings_; }

    int Initialize();
    int Start();
    // Initialize, then Start; 0 when both succeeded.
    int InitializeAndStart();
    // Sets the options through a Cfg (0 on success).
    int SetOptions(uint64_t options);
    // The root's Mount (asked for once, released before the root is uninitialised); null before
    // Initialize.
    Drovik::Corvane::Mount* mount();
    // Gives back every reference the fixture holds and destroys the root.
    void Shutdown();
    // Shutdown, then a new root with the same settings and directories, observer cleared, options
    // set again, Initialize and (when `start`) Start. 0 when all succeeded.
    int Restart(uint64_t options, bool start = true);

    // ---- directories ------------------------------------------------------------------------
    const TempDir& dir() const { return dir_; }
    // A new directory (with parents) below the fixture's temporary directory.
    std::wstring MakeDir(const std::wstring& relative);
    std::wstring ModuleDir() const { return moduleDir_; }
    std::wstring VolumeListPath() const;
    // The drive scan sees exactly these roots from now on.
    void SetDriveRoots(const std::vector<std::wstring>& roots);

    // ---- volumes ----------------------------------------------------------------------------
    // A VolumeInfo for MountVolume: null VolumeId, AllAvs 1, RecType 7, 128 MiB blocks.
    static Drovik::Corvane::VolumeInfo NewVolume(const std::wstring& path, uint64_t size);
    // Bounded waits for the observer's volume notices of that volume.
    bool WaitMounted(const Drovik::Guid& volume, size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool WaitUnmounted(const Drovik::Guid& volume, size_t count = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
    size_t CountMounted(const Drovik::Guid& volume) const;

private:
    void CreateRoot();

    DatabaseSettings settings_;
    TempDir dir_;
    std::wstring moduleDir_;
    bool previousSparse_;
    RecordingObserver observer_;
    Drovik::Corvane::Database* db_ = nullptr;
    Drovik::Corvane::Mount* mount_ = nullptr;
    uint64_t options_ = 0;
};

// Holds every open of a path containing one of the gate's patterns until Release (or until the
// bound given to the constructor passes, so that a forgotten gate cannot hang a test). Can also
// answer the free-space question itself. Installs itself as the current FileEnv and puts the
// previous one back when it goes; make it before the objects whose threads use it.
class OpenGate : public Drovik::FileEnvWrapper {
public:
    explicit OpenGate(std::chrono::milliseconds bound = std::chrono::seconds(30));
    ~OpenGate() override;

    // Opens of paths containing `part` wait from now on.
    void Hold(const std::wstring& part);
    // Lets every held and later open through.
    void Release();
    // Waits (bounded) until an open has been held.
    bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // GetDiskFreeSize answers `bytes` (or fails when `ok` is false) instead of asking the disk.
    void SetFreeSpace(uint64_t bytes, bool ok = true);
    // Every path opened so far (in order).
    std::vector<std::wstring> OpenedPaths() const;

    std::unique_ptr<Drovik::FileHandle> Open(const std::wstring& path, uint32_t access, uint32_t share,
                                             uint32_t disposition, Drovik::FileError* error) override;
    bool GetDiskFreeSize(const std::wstring& path, uint64_t& freeBytes) override;

private:
    Drovik::FileEnv* previous_;
    std::chrono::milliseconds bound_;
    mutable std::mutex mutex_;
    std::vector<std::wstring> parts_;
    std::vector<std::wstring> opened_;
    bool released_ = false;
    bool freeSpaceSet_ = false;
    bool freeSpaceOk_ = true;
    uint64_t freeSpace_ = 0;
    Drovik::Event heldEvent_;     // set when an open is held
    Drovik::Event releaseEvent_;  // set by Release
};

}  // namespace CorvaneTest
