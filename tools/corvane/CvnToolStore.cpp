/*
 * Opens a directory of volumes as a database root, mounts what it holds and answers which streams
 * are recorded there. Store::Open settles the mode from the block tables it finds, StartRoot
 * brings up the root and its mount interface, and the volumes are then mounted one by one; Close
 * undoes this in reverse. StoreObserver gathers the root's reports under a mutex, so that a
 * command can wait for a mount or collect faults later. StreamNames ties readable names to derived
 * ids, and StoreReader turns the query's callback into a blocking call.
 */
#include "CvnToolStore.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include "CvnToolArgs.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kDatabaseNumber = 1;
// Lies in the opened directory itself, not in the volume folders below it, and holds one name per
// line.
constexpr const char* kNamesFile = "corvane-streams.txt";

std::string U8(const std::wstring& s) { return ToUtf8(s); }

// The seed is a parameter so that two runs over one text give two different 64-bit values. Bytes
// are read as unsigned char: a signed char would sign-extend bytes above 0x7F and change the ids
// of non-ASCII names. The multiplication wraps modulo 2^64 by design of the hash.
uint64_t Fnv1a(const std::string& text, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

}  // namespace

// ---- observer ------------------------------------------------------------------------------------

void StoreObserver::OnVolumeMounted(Database*, const Guid&) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++mounted_;
    changed_.notify_all();
}

void StoreObserver::OnError(Database*, uint32_t code, uint64_t context) {
    // A file the mount rebuilt is no error of the command's: it is told, not counted.
    if (code == static_cast<uint32_t>(kResultVolumeRebuilt)) {
        std::lock_guard<std::mutex> hold(mutex_);
        // The string is converted to a copy at once, since the pointer is good only during the
        // call. A report without a path leaves no trace here.
        if (context != 0) rebuilt_.push_back(U8(*reinterpret_cast<const std::wstring*>(context)));
        return;
    }
    // Both are atomics and are set before the lock is taken, so a reader may see the error count
    // rise a moment before Codes() shows the code.
    lastError = code;
    ++errors;
    std::lock_guard<std::mutex> hold(mutex_);
    ++codes_[code];
}

std::vector<std::string> StoreObserver::TakeRebuilt() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Swapping under the lock empties the list in the same step, so a report arriving meanwhile
    // lands in either this batch or the next.
    std::vector<std::string> out;
    out.swap(rebuilt_);
    return out;
}

void StoreObserver::OnFileError(Database*, uint32_t code, uint64_t context) {
    lastError = code;
    ++errors;
    FileFault fault;
    fault.code = code;
    if (context != 0) fault.path = U8(*reinterpret_cast<const std::wstring*>(context));
    std::lock_guard<std::mutex> hold(mutex_);
    ++codes_[code];
    // Counts repeats too, unlike faults_ below, and needs fault.path before it is moved away.
    ++fileCodes_[{code, fault.path}];
    // Duplicates are dropped only against what has not been taken yet: after TakeFileFaults the
    // same file and code are listed again if reported again.
    for (const FileFault& f : faults_)
        if (f.code == fault.code && f.path == fault.path) return;
    faults_.push_back(std::move(fault));
}

std::vector<FileFault> StoreObserver::TakeFileFaults() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(faults_, {});
}

std::map<uint32_t, uint64_t> StoreObserver::Codes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return codes_;
}

std::map<std::pair<uint32_t, std::string>, uint64_t> StoreObserver::FileCodes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return fileCodes_;
}

bool StoreObserver::WaitMounted(uint64_t seen, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate is tested before sleeping and after each wake-up, so a mount that came before
    // this call is not missed and a spurious wake-up does not end the wait.
    return changed_.wait_for(hold, bound, [&] { return mounted_ > seen; });
}

uint64_t StoreObserver::Mounted() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return mounted_;
}

// ---- names ----------------------------------------------------------------------------------------

StreamId StreamNames::IdOfName(const std::string& name) {
    // Two hashes of the name fill the GUID: a gives the first 8 bytes, b the last 8. Fixed bits
    // replace some hash bits: low bits of a equal to 0x1234 become 0x8234 (version 8), and the top
    // two bits of b become binary 10 (the variant). Recorded blocks carry these ids, so changing a
    // seed or the layout would cut existing recordings off from their names.
    const uint64_t a = Fnv1a(name, 0xCBF29CE484222325ull);
    const uint64_t b = Fnv1a(name, 0x84222325CBF29CE4ull);
    Guid g(static_cast<uint32_t>(a >> 32), static_cast<uint16_t>(a >> 16),
           static_cast<uint16_t>((a & 0x0FFF) | 0x8000),  // a name-derived identifier
           static_cast<uint8_t>(((b >> 56) & 0x3F) | 0x80), static_cast<uint8_t>(b >> 48),
           static_cast<uint8_t>(b >> 40), static_cast<uint8_t>(b >> 32), static_cast<uint8_t>(b >> 24),
           static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b));
    return StreamId(g, 1);
}

void StreamNames::Load(const std::wstring& dir) {
    // A missing file leaves the stream in a failed state, so the loop does not run and no names
    // are added.
    std::ifstream in(fs::path(dir) / kNamesFile);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The file stores names only; the id is derived again on each load.
        names_[IdOfName(line)] = line;
    }
}

bool StreamNames::Remember(const std::wstring& dir, const std::string& name) {
    const StreamId id = IdOfName(name);
    auto it = names_.find(id);
    // Relies on Load having run for this directory; otherwise a name already listed would be
    // appended again.
    if (it != names_.end() && it->second == name) return true;
    std::ofstream out(fs::path(dir) / kNamesFile, std::ios::app);
    out << name << '\n';
    // Flushing before the test brings a failed write, such as a full disk, to light here. The map
    // is changed only after that, so a failed name is tried again on the next call.
    out.flush();
    if (!out) return false;
    names_[id] = name;
    return true;
}

std::string StreamNames::NameOf(const StreamId& id) const {
    auto it = names_.find(id);
    if (it != names_.end()) return it->second;
    // The same form that Resolve reads back, so a printed id can be given as a stream name.
    return U8(id.guid.ToString()) + "/" + std::to_string(id.channel);
}

StreamId StreamNames::Resolve(const std::string& name) const {
    // Text is taken as a direct id only if it starts with a brace, its GUID parses and the part
    // after the last slash is a number up to 255. "{GUID}/2" gives channel 2; "{GUID}/300" fails
    // the range test and is hashed like an ordinary name.
    const size_t slash = name.rfind('/');
    if (!name.empty() && name[0] == '{' && slash != std::string::npos) {
        Guid g;
        const std::string channel = name.substr(slash + 1);
        if (g.FromString(FromUtf8(name.substr(0, slash))) && !channel.empty() &&
            channel.find_first_not_of("0123456789") == std::string::npos && std::stoul(channel) <= 255)
            return StreamId(g, static_cast<uint8_t>(std::stoul(channel)));
    }
    return IdOfName(name);
}

// ---- store ------------------------------------------------------------------------------------------

long RunningRecorder(const std::wstring& dir) {
    // The library's writer's lock of each volume in the directory: held by whatever root records
    // into it now (this tool's record or any other recorder), given up by the system with its process.
    for (const StorageKind kind : {1u, 3u})
        for (const std::wstring& path : VolumeDirsIn(dir, kind)) {
            uint64_t pid = 0;
            // Must match the storage kind being scanned: 1 goes with the preallocated mode, 3 with
            // the on-demand one.
            const DatabaseMode mode = kind == 1 ? kDatabaseModePreallocated : kDatabaseModeOnDemand;
            // The first volume with a writer settles the answer; later ones are not asked.
            if (GetVolumeWriter(path, mode, pid) == 1) return pid != 0 ? static_cast<long>(pid) : -1;
        }
    return 0;
}

std::vector<std::wstring> VolumeDirsIn(const std::wstring& dir, StorageKind kind) {
    std::vector<std::wstring> out;
    auto holds = [&](const std::wstring& path) {
        const std::vector<StorageKind> kinds = KindsIn(path);
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    };
    if (holds(dir)) out.push_back(dir);
    std::error_code ec;
    // The error_code forms keep a missing or unreadable directory from throwing: the loop ends and
    // what was found so far is returned.
    for (fs::directory_iterator it(fs::path(dir), ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec so that one entry that cannot be examined is skipped without ending
        // the scan.
        std::error_code ec2;
        if (it->is_directory(ec2) && holds(it->path().wstring())) out.push_back(it->path().wstring());
    }
    // Directory iteration has no fixed order, so the folders are sorted, but dir itself stays in
    // front when it is a volume: D, D/b, D/a becomes D, D/a, D/b.
    std::sort(out.begin() + (out.empty() || out[0] != dir ? 0 : 1), out.end());
    return out;
}

bool Store::SetDir(const std::wstring& dirIn, std::string& error) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(dirIn), ec);
    // Falls back to the path as given when it cannot be made absolute. Normalizing can leave a
    // trailing separator ("vol/." becomes "vol/"), which the next loop strips while keeping a lone
    // "/".
    dir_ = (ec ? fs::path(dirIn) : absolute.lexically_normal()).wstring();
    while (dir_.size() > 1 && (dir_.back() == L'/' || dir_.back() == L'\\')) dir_.pop_back();
    if (!fs::is_directory(fs::path(dir_), ec)) {
        error = U8(dir_) + ": no such directory";
        return false;
    }
    return true;
}

// Needs dir_ and mode_ set by the caller. The drive scan is limited before the root is created,
// because the setting has to be in place by then.
bool Store::StartRoot(std::string& error) {
    names_.Load(dir_);
    // The root's scan of drives looks only into this directory.
    if (!ScanOnly(dir_)) {
        error = "a directory whose path holds ';' cannot be used";
        return false;
    }
    auto created = Client::CreateDatabase(mode_, kDatabaseNumber);
    if (!created) {
        error = "CreateDatabase: " + CodeText(created.code);
        return false;
    }
    // From here on a failure leaves db_ set; Close or the destructor releases it.
    db_ = std::move(created.ref);
    // Attached before Initialize and Start, so that reports made while the root comes up are
    // caught as well.
    db_->SetObserver(&observer_);
    int rc = db_->Initialize(64ull << 20);
    if (rc == kResultOk) rc = db_->Start();
    if (rc != kResultOk) {
        error = U8(dir_) + ": the database did not start: " + CodeText(rc);
        return false;
    }
    auto mount = Client::Query<Mount>(db_, IID_Mount);
    if (!mount) {
        error = "Mount: " + CodeText(mount.code);
        return false;
    }
    mount_ = std::move(mount.ref);
    return true;
}

bool Store::OpenRoot(const std::wstring& dirIn, std::vector<std::wstring>& volumes, std::string& error) {
    if (!SetDir(dirIn, error)) return false;
    volumes = VolumeDirsIn(dir_, 1);
    // With no volume of either kind the root still starts in this mode and volumes comes back
    // empty, so the caller has to check the list.
    mode_ = kDatabaseModePreallocated;
    if (volumes.empty()) {
        volumes = VolumeDirsIn(dir_, 3);
        if (!volumes.empty()) mode_ = kDatabaseModeOnDemand;
    }
    return StartRoot(error);
}

bool Store::OpenRoot(const std::wstring& dirIn, DatabaseMode mode, std::string& error) {
    if (!SetDir(dirIn, error)) return false;
    mode_ = mode;
    return StartRoot(error);
}

bool Store::Open(const std::wstring& dirIn, StoreAccess access, std::string& error) {
    std::error_code ec;
    // An on-demand recorder makes its directory; everyone else needs it to exist.
    if (access == StoreAccess::kWriteOnDemand) fs::create_directories(fs::path(dirIn), ec);
    if (!SetDir(dirIn, error)) return false;
    // Looked up before any root exists, so a directory without the needed kind is refused without
    // starting one.
    const bool preallocated = !VolumeDirsIn(dir_, 1).empty();
    const bool onDemand = !VolumeDirsIn(dir_, 3).empty();
    switch (access) {
        case StoreAccess::kRead:
        case StoreAccess::kReadOnly:
            // A reading command never writes: both store kinds have a read-only root, which also
            // reads beside a recorder.
            mode_ = preallocated ? kDatabaseModePreallocatedReadOnly : kDatabaseModeReadOnly;
            if (!preallocated && !onDemand) {
                error = U8(dir_) + ": not a volume (no block table in it or in its folders; see corvane format)";
                return false;
            }
            break;
        case StoreAccess::kWrite:
            mode_ = kDatabaseModePreallocated;
            if (!preallocated) {
                error = U8(dir_) + ": not a preallocated volume (format it first: corvane format " + U8(dir_) +
                        " --size SIZE, or record with --on-demand)";
                return false;
            }
            break;
        case StoreAccess::kWriteOnDemand:
            mode_ = kDatabaseModeOnDemand;
            break;
    }
    const bool reading = access == StoreAccess::kRead || access == StoreAccess::kReadOnly;
    if (!StartRoot(error)) return false;

    // Kind() follows the mode chosen above, so if the directory holds both kinds only volumes of
    // that one are mounted.
    std::vector<std::wstring> paths = VolumeDirsIn(dir_, Kind());
    if (paths.empty() && access == StoreAccess::kWriteOnDemand) paths.push_back(dir_);
    for (const std::wstring& path : paths) {
        VolumeInfo v;
        if (mount_->FindFoundVolume(path, v) != kResultOk) {
            if (reading) {
                // Mounting a volume the root does not know would make a new database in it.
                error = U8(path) + ": its block table (" + U8(SchemaPathOf(path, Kind())) +
                        ") cannot be read; nothing was changed (corvane verify " + U8(path) + " tells more)";
                return false;
            }
            // A blank description has a null VolumeId, which makes the volume count as new below.
            v = VolumeInfo{};
            v.Path = path;
            v.RecType = 1;
        }
        v.AllAvs = 1;
        if (v.RecType == 0) v.RecType = 1;
        const bool existing = !v.VolumeId.IsNull();
        // Has to be read before MountVolume: if the mount were reported first, the count would
        // already include it and WaitMounted would run into its time limit.
        const uint64_t seen = observer_.Mounted();
        const int rc = mount_->MountVolume(v);
        // Tested apart from the general failure below because the user can act on it; the same
        // goes for a volume in use.
        if (rc == kResultVolumeDamaged) {
            error = U8(path) + ": its block table or last-block file does not check out (a save cut off by a crash, "
                               "or damage); a reading command changes nothing: the next recording's mount rebuilds them "
                               "from the block files, or run corvane repair " + U8(path);
            return false;
        }
        if (rc == kResultVolumeInUse) {
            uint64_t writer = 0;
            const bool known = GetVolumeWriter(path, mode_, writer) == 1 && writer != 0;
            error = U8(path) + ": in use by a recorder" + (known ? " (process " + std::to_string(writer) + ")" : "") +
                    "; read it beside the recorder with a reading command";
            return false;
        }
        if (rc != kResultOk) {
            error = U8(path) + ": cannot be mounted: " + CodeText(rc);
            return false;
        }
        for (const std::string& file : observer_.TakeRebuilt())
            std::fprintf(stderr, "corvane: %s did not check out (a save cut off by a crash) and was rebuilt from the "
                                 "block files; no record they name was lost\n", file.c_str());
        volumes_.push_back({path, v.VolumeId, Kind()});
        // Only a volume without an id beforehand is waited for. It is already in volumes_ at this
        // point, even if the wait fails.
        if (!existing && !observer_.WaitMounted(seen, std::chrono::seconds(60))) {
            error = U8(path) + ": the new on-demand volume did not come up within 60 s";
            return false;
        }
    }
    return true;
}

// The mount interface is released before the root is uninitialized, and the root's reference last.
// After that db_ is empty, so the destructor's call following an explicit Close finds nothing left
// to stop.
void Store::Close() {
    // The volumes are never unmounted with deletion: the root's stop gives them back keeping their
    // data, after writing what a writer queued.
    mount_.Reset();
    if (db_) {
        db_->Uninitialize(0);
        db_.Reset();
    }
    volumes_.clear();
}

// One unreadable table does not hide the others: the readable ones are still returned. Only the
// first error is kept, and only if error was empty on entry, so a caller should check it even when
// tables come back.
std::vector<BlockTableView> Store::ReadTables(std::string& error) const {
    std::vector<BlockTableView> tables;
    for (const StoreVolume& v : volumes_) {
        BlockTableView t;
        std::string e;
        if (ReadBlockTable(v.path, v.kind, t, e)) {
            tables.push_back(std::move(t));
        } else if (error.empty()) {
            error = e;
        }
    }
    return tables;
}

std::map<StreamId, Store::StreamSpan> Store::Streams(std::string& error) const {
    std::map<StreamId, StreamSpan> out;
    for (const BlockTableView& t : ReadTables(error)) {
        for (const BlockEntryView& b : t.blocks) {
            // Blocks without an owner or a begin time add nothing. Dropping begin time 0 also lets
            // 0 in s.first mean "not set yet".
            if (b.stream.IsNull() || b.beginTime == 0) continue;
            StreamSpan& s = out[b.stream];
            // Blocks of 500..700 and then 300..400 take first from 0 to 500 to 300, while last
            // stays at 700. A plain min would stick at the initial 0.
            s.first = s.first == 0 ? b.beginTime : std::min(s.first, b.beginTime);
            s.last = std::max(s.last, b.endTime);
            // The values are unsigned, so the comparison stops a wrap: 100 used with 120 of
            // overhead adds 0, not a huge number.
            s.bytes += b.usedBytes > b.overheadBytes ? b.usedBytes - b.overheadBytes : 0;
            ++s.blocks;
        }
    }
    // The archive's spans widen the local ones (its blocks are counted with its status).
    for (const auto& [stream, a] : archived_) {
        // Creates the entry for a stream found only in the archive; its bytes and blocks stay 0.
        StreamSpan& s = out[stream];
        s.first = s.first == 0 ? a.first : std::min(s.first, a.first);
        s.last = std::max(s.last, a.last);
    }
    return out;
}

// ---- reader ------------------------------------------------------------------------------------------

StoreReader::StoreReader(Store& store) : query_(Client::Query<ReadQuery>(store.Db(), IID_ReadQuery)) {
    // If the query interface was not obtained, construction still succeeds and Run returns the
    // stored code.
    if (query_) query_->SetObserver(&waiter_);
}

ReadQueryResult* StoreReader::Run(const ReadCondition& condition, int& code) {
    if (!query_) {
        code = query_.code;
        return nullptr;
    }
    // Taken before Execute, since the result may arrive before the wait begins; WaitAfter then
    // looks for a run later than this count.
    const uint64_t runs = waiter_.Runs();
    code = query_->Execute(&condition);
    if (code != kResultOk) return nullptr;
    ReadQueryResult* result = waiter_.WaitAfter(runs, std::chrono::seconds(60));
    // Execute succeeded, so code still says kResultOk here; without this line a wait that ran out
    // would look like success.
    if (result == nullptr) code = kResultFailed;
    return result;
}

}  // namespace Drovik::Corvane::Tool
