/*
 * Runs a database root in a folder of its own for tests, and offers a gate that can hold file
 * opens halfway. The fixture changes process-wide settings (module folder, drive roots, sparse
 * files) before it creates the root, and puts them back or resets them after the root is released.
 * Initialize, SetOptions and Start act on that one root; Restart replaces it over the same folder.
 * The gate installs itself as the current file environment, makes opens of chosen paths wait for
 * its release event up to a time limit, and can answer free-space queries with a set value.
 */
#include "support/DatabaseFixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Volume/CvnVolumeList.h"

namespace CorvaneTest {

using namespace Drovik;
using namespace Drovik::Corvane;

namespace {

// No test of the suite probes the machine's own drives unless it points the scan somewhere.
class NoMachineDrives : public ::testing::Environment {
public:
    void SetUp() override { SetDriveRootsOverride({}, true); }
};

// The initializer runs before main, so the environment is registered ahead of RUN_ALL_TESTS.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kNoMachineDrives =
    ::testing::AddGlobalTestEnvironment(new NoMachineDrives);

}  // namespace

// ---- DatabaseFixture ------------------------------------------------------------------------------

DatabaseFixture::DatabaseFixture(uint32_t mode, uint32_t number)
    : DatabaseFixture([&] {
          DatabaseSettings s;
          s.mode = mode;
          s.number = number;
          return s;
      }()) {}

// The overrides precede CreateRoot so that the root is created with them in effect. The old sparse
// setting is read before it is replaced, for the destructor to restore.
DatabaseFixture::DatabaseFixture(const DatabaseSettings& settings) : settings_(settings) {
    moduleDir_ = dir_.Sub(L"module");
    std::filesystem::create_directories(std::filesystem::path(moduleDir_));
    SetModuleDirOverride(moduleDir_);
    SetDriveRootsOverride({}, true);
    previousSparse_ = GetSparseFiles();
    SetSparseFiles(settings_.sparseFiles);
    CreateRoot();
}

// The root goes first, so that it shuts down with the fixture's settings still in force. The drive
// roots return to the empty override, not to the machine's drives.
DatabaseFixture::~DatabaseFixture() {
    Shutdown();
    SetSparseFiles(previousSparse_);
    SetDriveRootsOverride({}, true);
    SetModuleDirOverride(L"");
}

// A failed creation does not end the test, so the other methods check db_ for null. The observer
// is attached before Initialize and so can see its events.
void DatabaseFixture::CreateRoot() {
    EXPECT_EQ(CreateDatabase(db_, static_cast<DatabaseMode>(settings_.mode), settings_.number), kResultOk);
    if (db_ != nullptr) db_->SetObserver(&observer_);
}

DatabaseImpl* DatabaseFixture::impl() const { return static_cast<DatabaseImpl*>(db_); }

int DatabaseFixture::Initialize() { return db_ != nullptr ? db_->Initialize(settings_.timelineLimit) : kResultFailed; }

int DatabaseFixture::Start() { return db_ != nullptr ? db_->Start() : kResultFailed; }

int DatabaseFixture::InitializeAndStart() {
    const int rc = Initialize();
    return rc != kResultOk ? rc : Start();
}

// The value is remembered before the null check, so it is kept even when there is no root to take
// it.
int DatabaseFixture::SetOptions(uint64_t options) {
    options_ = options;
    if (db_ == nullptr) return kResultFailed;
    Unknown* object = nullptr;
    int rc = db_->QueryInterface(IID_Cfg, object);
    if (rc != kResultOk) return rc;
    rc = static_cast<Cfg*>(object)->SetOptions(options);
    // Gives back the reference from QueryInterface whether or not SetOptions succeeded; rc still
    // carries its result.
    object->Release();
    return rc;
}

// The service is fetched once and its single reference is held until Shutdown, so callers must not
// release it. A failed query is not remembered: the next call tries again.
Mount* DatabaseFixture::mount() {
    if (mount_ == nullptr && db_ != nullptr) {
        Unknown* object = nullptr;
        if (db_->QueryInterface(IID_Mount, object) == kResultOk) mount_ = static_cast<Mount*>(object);
    }
    return mount_;
}

// Clearing both pointers makes a second call harmless, as when a test shuts down itself and the
// destructor follows.
void DatabaseFixture::Shutdown() {
    // The root destroys its kept services at Uninitialize whatever references remain: give them
    // back first.
    if (mount_ != nullptr) {
        mount_->Release();
        mount_ = nullptr;
    }
    if (db_ != nullptr) {
        db_->Release();
        db_ = nullptr;
    }
}

// The events are cleared after the old root is gone, so its shutdown events do not count for the
// new one. Options are applied between Initialize and Start; with `start` false the root is left
// initialized only.
int DatabaseFixture::Restart(uint64_t options, bool start) {
    Shutdown();
    observer_.Clear();
    CreateRoot();
    if (db_ == nullptr) return kResultFailed;
    int rc = Initialize();
    if (rc != kResultOk) return rc;
    rc = SetOptions(options);
    if (rc != kResultOk) return rc;
    return start ? Start() : kResultOk;
}

std::wstring DatabaseFixture::MakeDir(const std::wstring& relative) {
    std::filesystem::path path = dir_.path() / relative;
    path.make_preferred();
    std::filesystem::create_directories(path);
    return path.wstring();
}

std::wstring DatabaseFixture::VolumeListPath() const { return JoinPath(moduleDir_, VolumeList::kFileName); }

void DatabaseFixture::SetDriveRoots(const std::vector<std::wstring>& roots) { SetDriveRootsOverride(roots, true); }

VolumeInfo DatabaseFixture::NewVolume(const std::wstring& path, uint64_t size) {
    VolumeInfo v;
    v.Path = path;
    v.Size = size;
    v.AllAvs = 1;
    v.RecType = 7;
    v.MaxBlobDataSizeBytes = kBlockSize128MiB;
    return v;
}

bool DatabaseFixture::WaitMounted(const Guid& volume, size_t count, std::chrono::milliseconds limit) {
    return observer_.WaitFor([&](const ObservedEvent& e) { return e.name == "OnVolumeMounted" && e.guid == volume; },
                             count, limit);
}

bool DatabaseFixture::WaitUnmounted(const Guid& volume, size_t count, std::chrono::milliseconds limit) {
    return observer_.WaitFor(
        [&](const ObservedEvent& e) { return e.name == "OnVolumeUnmounted" && e.guid == volume; }, count, limit);
}

// Restart clears the events, so two mounts before it and one after give 1.
size_t DatabaseFixture::CountMounted(const Guid& volume) const {
    size_t n = 0;
    for (const ObservedEvent& e : observer_.Events()) n += (e.name == "OnVolumeMounted" && e.guid == volume) ? 1 : 0;
    return n;
}

// ---- OpenGate -------------------------------------------------------------------------------------

OpenGate::OpenGate(std::chrono::milliseconds bound)
    : FileEnvWrapper(FileEnv::Current()), previous_(FileEnv::Current()), bound_(bound) {
    heldEvent_.Create(1, 0);
    releaseEvent_.Create(1, 0);
    // Installed last, because opens from other threads can arrive as soon as this returns and need
    // both events.
    FileEnv::SetCurrent(this);
}

OpenGate::~OpenGate() {
    Release();
    FileEnv::SetCurrent(previous_);
}

// Parts accumulate, and a path containing any one of them is held. After Release this has no
// effect, as released_ is never reset.
void OpenGate::Hold(const std::wstring& part) {
    std::lock_guard<std::mutex> hold(mutex_);
    parts_.push_back(part);
}

// The flag lets later opens through without waiting, while the event wakes those already held.
void OpenGate::Release() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
    }
    releaseEvent_.Set();
}

bool OpenGate::WaitHeld(std::chrono::milliseconds limit) {
    return heldEvent_.Wait(static_cast<uint32_t>(limit.count())) != 0;
}

void OpenGate::SetFreeSpace(uint64_t bytes, bool ok) {
    std::lock_guard<std::mutex> hold(mutex_);
    freeSpaceSet_ = true;
    freeSpaceOk_ = ok;
    freeSpace_ = bytes;
}

std::vector<std::wstring> OpenGate::OpenedPaths() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return opened_;
}

std::unique_ptr<FileHandle> OpenGate::Open(const std::wstring& path, uint32_t access, uint32_t share,
                                           uint32_t disposition, FileError* error) {
    bool held = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Recorded before any wait, so OpenedPaths also lists opens that are still held.
        opened_.push_back(path);
        if (!released_)
            for (const std::wstring& part : parts_)
                if (path.find(part) != std::wstring::npos) held = true;
    }
    // The wait happens outside the mutex; otherwise Release could not take it to let this thread
    // go. When the bound runs out the open simply proceeds.
    if (held) {
        heldEvent_.Set();
        releaseEvent_.Wait(static_cast<uint32_t>(bound_.count()));
    }
    return FileEnvWrapper::Open(path, access, share, disposition, error);
}

bool OpenGate::GetDiskFreeSize(const std::wstring& path, uint64_t& freeBytes) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The set answer applies to every path. With ok false the query fails and freeBytes is
        // left untouched.
        if (freeSpaceSet_) {
            if (freeSpaceOk_) freeBytes = freeSpace_;
            return freeSpaceOk_;
        }
    }
    return FileEnvWrapper::GetDiskFreeSize(path, freeBytes);
}

}  // namespace CorvaneTest
