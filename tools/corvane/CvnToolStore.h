// The tool's view of a directory of volumes: a root of the right mode over the volumes found in
// the directory (the directory itself and its top-level folders), the stream names the tool gave,
// and read queries that a command thread waits on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CvnVolumeFiles.h"
#include "Platform/Database/Client.h"

namespace Drovik::Corvane::Tool {

// How a command opens the directory.
enum class StoreAccess {
    kRead,          // only reads: read-only roots (mode 6 for a preallocated store, 5 for an on-demand one)
    kReadOnly,      // --read-only: the same (kept for the option's sake: every reading command is read-only)
    kWrite,         // records into a preallocated store (mode 1)
    kWriteOnDemand  // records into an on-demand store (mode 3); volumes that do not exist yet are made
};

// One damaged or unreadable file the root reported (OnFileError): its code and path.
struct FileFault {
    uint32_t code = 0;
    std::string path;  // empty when the report named none
};

// Everything the root tells that a command may report.
class StoreObserver : public Client::DatabaseObserverBase {
public:
    void OnVolumeMounted(Database*, const Guid&) override;
    void OnError(Database*, uint32_t code, uint64_t context) override;
    // The context of a file report is the file's path (a std::wstring, valid during the call).
    void OnFileError(Database*, uint32_t code, uint64_t context) override;
    void OnBlockOverwritten(Database*, const StreamId&, const Guid&) override { ++overwritten; }
    // Handed on to `onRecovery` when it is set (before the recovery starts).
    void OnRecoveryEvent(Database*, uint32_t code, uint64_t value, const RecoveryRecord& record) override {
        if (onRecovery) onRecovery(code, value, record);
    }
    std::function<void(uint32_t, uint64_t, const RecoveryRecord&)> onRecovery;
    // True once a volume was mounted after `seen` mounts; false when `bound` passed first.
    bool WaitMounted(uint64_t seen, std::chrono::milliseconds bound);
    uint64_t Mounted() const;
    // The file reports since the last call, each file and code once, in the order they came.
    std::vector<FileFault> TakeFileFaults();
    // How often each code was reported (OnError and OnFileError) since the root started.
    std::map<uint32_t, uint64_t> Codes() const;
    // How often each file report (OnFileError) came, by code and the file it named ("" for none).
    std::map<std::pair<uint32_t, std::string>, uint64_t> FileCodes() const;
    // The files a mount rebuilt (OnError kResultVolumeRebuilt) since the last call.
    std::vector<std::string> TakeRebuilt();

    std::atomic<uint32_t> lastError{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> overwritten{0};

private:
    std::vector<std::string> rebuilt_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t mounted_ = 0;
    std::vector<FileFault> faults_;
    std::map<uint32_t, uint64_t> codes_;
    std::map<std::pair<uint32_t, std::string>, uint64_t> fileCodes_;
};

struct StoreVolume {
    std::wstring path;
    Guid id;
    StorageKind kind = 0;
};

// The stream names of a directory: a name stands for a StreamId derived from it (the same in every
// process), and "corvane-streams.txt" in the directory lists the names recorded there so that the
// tool can print them. "{GUID}/N" names a stream directly.
class StreamNames {
public:
    static StreamId IdOfName(const std::string& name);
    // Reads the list of `dir` (none is fine).
    void Load(const std::wstring& dir);
    // Adds a name to the list of `dir` unless it is there. False when the list cannot be written.
    bool Remember(const std::wstring& dir, const std::string& name);
    // The name of a stream: the listed one, else "{GUID}/N".
    std::string NameOf(const StreamId& id) const;
    // The stream a name or "{GUID}/N" stands for.
    StreamId Resolve(const std::string& name) const;

private:
    std::map<StreamId, std::string> names_;
};

// An open directory. Close (or the destructor) gives back every interface, uninitialises and
// releases the root: everything queued is written first.
class Store {
public:
    Store() = default;
    ~Store() { Close(); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens `dir` for `access`. False with `error` set (naming the directory or file and the result
    // code's text) when the directory is missing, holds no volume of the storage kind the access
    // needs, or the root refuses it.
    // A reading access never formats, saves or rewrites anything: it mounts only volumes whose
    // block table the root finds, and Close unmounts them keeping their data.
    bool Open(const std::wstring& dir, StoreAccess access, std::string& error);
    // Only the root, of the mode of the store's kind (preallocated first), nothing mounted: for the
    // recovery, which lists the volumes itself. `volumes` gets the volume folders of that kind.
    bool OpenRoot(const std::wstring& dir, std::vector<std::wstring>& volumes, std::string& error);
    // Only the root, of `mode`, nothing mounted: for the commands that make volumes (format, demo).
    bool OpenRoot(const std::wstring& dir, DatabaseMode mode, std::string& error);
    void Close();

    Database* Db() const { return db_.get(); }
    Mount* Volumes() const { return mount_.get(); }
    const std::vector<StoreVolume>& VolumeList() const { return volumes_; }
    DatabaseMode Mode() const { return mode_; }
    StorageKind Kind() const { return StorageKindOfMode(mode_); }
    StoreObserver& Observer() { return observer_; }
    const StreamNames& Names() const { return names_; }
    StreamNames& Names() { return names_; }
    const std::wstring& Dir() const { return dir_; }

    // The block tables of every volume, read from the files as they are now.
    std::vector<BlockTableView> ReadTables(std::string& error) const;
    // Streams that own blocks in any volume, with the time they cover.
    struct StreamSpan {
        int64_t first = 0;
        int64_t last = 0;
        uint64_t bytes = 0;  // record bytes stored (used bytes minus block overhead)
        uint32_t blocks = 0;
    };
    std::map<StreamId, StreamSpan> Streams(std::string& error) const;
    // Spans of what the archive tier holds (UseArchive): Streams includes them from now on.
    void AddArchivedSpans(const std::map<StreamId, StreamSpan>& spans) { archived_ = spans; }

private:
    bool SetDir(const std::wstring& dir, std::string& error);
    bool StartRoot(std::string& error);

    std::wstring dir_;
    DatabaseMode mode_ = kDatabaseModePreallocated;
    StoreObserver observer_;
    Client::Ref<Database> db_;
    Client::Ref<Mount> mount_;
    std::vector<StoreVolume> volumes_;
    StreamNames names_;
    std::map<StreamId, StreamSpan> archived_;
};

// The process id of the root that writes a volume of `dir` now (its writer's lock is held), -1 when
// one does but its id cannot be told, 0 when none does.
long RunningRecorder(const std::wstring& dir);

// Folders of `dir` that hold a block table of `kind`: `dir` itself and its top-level folders.
std::vector<std::wstring> VolumeDirsIn(const std::wstring& dir, StorageKind kind);

// A read query of a store that a command thread runs and waits on.
class StoreReader {
public:
    explicit StoreReader(Store& store);
    // Executes and waits (bounded); null with `code` set when the query could not run.
    ReadQueryResult* Run(const ReadCondition& condition, int& code);

private:
    Client::ReadResultWaiter waiter_;  // outlives the query, which calls it
    Client::Requested<ReadQuery> query_;
};

}  // namespace Drovik::Corvane::Tool
