/*
 * Keeps one Schema per mounted volume and decides on which volume, and in which block, a stream
 * writes next. schemas_ owns the objects, while mountOrder_ and current_ hold plain pointers to
 * them, so an unload takes the volume out of all three. Writing runs through current_: an
 * allocation sets the stream's volume there, and the record, close and stream save calls that
 * follow look it up. Volumes that keep failing are marked in health_ and asked last, apart from a
 * timed probe. Queries walk the volumes in mount order and merge their answers. Methods that take
 * lock_ call others that take it again, so the lock has to be re-entrant.
 */
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"

#include "Platform/Database/Impl/Table/CvnBlockLeavingListener.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>

#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/File/CvnSchemaFileIo.h"
#include "Platform/Database/Impl/Table/CvnSchemaCheck.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// A chain neighbour that begins at most this long after a block's end continues it.
constexpr int64_t kMaxContinuationGapMs = 60000;

// Serves as the open upper end of the search in FindNextBlock and as the starting value in
// GetOldestBlockId, besides being the clamp of the two helpers below.
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();

// a - b without overflow (clamped to the i64 range).
int64_t SaturatingSub(int64_t a, int64_t b) {
    // For a negative b the difference grows. The test adds b to the limit, which cannot overflow:
    // with a = kMaxTime - 5 and b = -10, a is above kMaxTime - 10, so the result is clamped.
    if (b < 0 && a > kMaxTime + b) return kMaxTime;
    // The same towards the lower end: a = kMinTime + 3 with b = 10 lies below kMinTime + 10 and
    // gives kMinTime.
    if (b > 0 && a < kMinTime + b) return kMinTime;
    return a - b;
}

// Stays at the limit, because adding 1 to the largest signed value would be undefined behaviour.
int64_t SaturatingInc(int64_t a) { return a == kMaxTime ? a : a + 1; }

}  // namespace

// Starts with no volume. The kind is handed to every table load, path and check made later, so one
// manager serves one kind of storage.
SchemaManager::SchemaManager(StorageKind kind) : kind_(kind) {}

// Takes no lock and saves nothing: no other thread may still be using the manager, and changes to
// be kept must have been saved before.
SchemaManager::~SchemaManager() {
    DeleteAllSchemas();
    readers_.clear();
}

// ---- volume set -----------------------------------------------------------------------------------

Schema* SchemaManager::FindSchema(const Guid& volumeId) const {
    // Finds a schema whether or not its table is loaded. Methods that read the table's contents
    // directly use LoadedSchema or test IsLoaded themselves.
    auto it = schemas_.find(volumeId);
    return it == schemas_.end() ? nullptr : it->second;
}

// Treats a volume whose schema is not loaded like one that is not mounted. The pointer is good
// only while the caller holds the lock, since Unload deletes the object.
Schema* SchemaManager::LoadedSchema(const Guid& volumeId) const {
    Schema* schema = FindSchema(volumeId);
    return schema != nullptr && schema->IsLoaded() ? schema : nullptr;
}

// Null means that no volume has been chosen for the stream yet, or that its volume was unloaded.
// Only looks up; the choice itself is made by GetCurrentBlockId, SetCurrentSchema and the
// allocating methods.
Schema* SchemaManager::CurrentSchema(const StreamId& stream) const {
    auto it = current_.find(stream);
    return it == current_.end() ? nullptr : it->second;
}

// Expects the caller to hold the lock. A volume that is already mounted counts as success and
// keeps its table in memory, so unsaved changes are not lost to a second load.
int SchemaManager::LoadOne(const VolumeInfo& volume) {
    if (schemas_.count(volume.VolumeId) != 0) return kResultOk;
    Schema* schema = new (std::nothrow) Schema();
    if (schema == nullptr) return kResultNoMemory;
    TableMark mark;
    std::wstring schemaPath;
    // The mark is taken before the table is read. If another process saves in between, the mark is
    // the older one and RefreshLoaded sees a difference; taken afterwards, it would hide that
    // save.
    if (readOnly_ && BuildSchemaPath(kind_, volume.Path, schemaPath)) mark = ReadTableMark(schemaPath);
    const int rc = schema->Load(kind_, volume);
    if (rc != kResultOk) {
        CVN_LOG(2, L"cannot load the block table of %s (%d).", volume.Path.c_str(), rc);
        delete schema;
        return rc;
    }
    // The map and the mount order must both know the schema or neither. When push_back throws, the
    // inner handler takes the map entry out again, otherwise the map would keep a pointer to the
    // object deleted below.
    try {
        schemas_.emplace(volume.VolumeId, schema);
        try {
            mountOrder_.push_back(schema);
        } catch (...) {
            schemas_.erase(volume.VolumeId);
            throw;
        }
    } catch (const std::exception&) {
        // The containers hold plain pointers, so after a failed insertion the object still belongs
        // to this method.
        delete schema;
        return kResultNoMemory;
    }
    if (readOnly_) marks_[volume.VolumeId] = mark;
    return kResultOk;
}

// Affects later calls only: LoadOne records marks while this is set, and RefreshLoaded does
// nothing while it is not. A table loaded earlier has no mark and is therefore read anew by the
// first refresh.
void SchemaManager::SetReadOnly(bool readOnly) {
    CsLocker lock(lock_);
    readOnly_ = readOnly;
}

// Reduces a table file to its size and last bytes, so that RefreshLoaded can tell a new save
// without reading the whole table. A file that does not open gives the default mark.
SchemaManager::TableMark SchemaManager::ReadTableMark(const std::wstring& schemaPath) {
    TableMark mark;
    SchemaFileIo file;
    // Sharing both reading and writing lets the process that saves the table keep its own handle
    // open meanwhile.
    if (!file.Open(schemaPath, kAccessRead, kShareReadWrite, kOpenExisting)) return mark;
    mark.size = file.GetFileSize();
    // The trailer's tag, length and digest: whatever a save changes, the digest changes with it.
    const int64_t tail = std::min<int64_t>(mark.size, 8 + kMaxTrailerDigest);
    // A file shorter than the trailer is read whole, from offset 0. An empty file, or a size below
    // zero, leaves the tail empty.
    if (tail > 0) {
        mark.tail.resize(static_cast<size_t>(tail));
        // After a short read the tail is dropped, so that a partly filled buffer is not compared
        // as if it were the end of the file.
        if (file.ReadAt(mark.tail.data(), static_cast<uint32_t>(tail), mark.size - tail) != tail) mark.tail.clear();
    }
    return mark;
}

// Follows the saves of another process. Each changed table is loaded into a second Schema beside
// the one in use, which is replaced only after the new one has passed every test. A table that
// fails a test keeps its old mark and is tried again at the next call. True when at least one
// table was replaced.
bool SchemaManager::RefreshLoaded() {
    CsLocker lock(lock_);
    if (!readOnly_) return false;
    bool replaced = false;
    for (auto& [id, schema] : schemas_) {
        const TableMark before = ReadTableMark(schema->GetSchemaPath());
        auto known = marks_.find(id);
        // A size below zero means the file could not be measured, and the table in memory stays.
        // An unchanged mark means nothing was saved. A table without a known mark goes on and is
        // loaded.
        if (before.size < 0 || (known != marks_.end() && known->second == before)) continue;
        // Another process saved the table: loaded again only when what was read is one whole save.
        auto fresh = std::make_unique<Schema>();
        if (fresh->Load(kind_, schema->GetVolumeInfo()) != kResultOk) continue;
        if (!SchemaCheck::Run(kind_, schema->GetHeader().databaseNumber, schema->GetVolumeInfo()).tableSound) continue;
        // The mark is read a second time after the load and the check. If it moved, a save fell
        // into the middle and the contents may be a mix of two saves, so this round is given up.
        if (!(ReadTableMark(schema->GetSchemaPath()) == before)) continue;
        // Collects the timeline files of entries that are new or differ in any byte. With 3 old
        // entries, 5 fresh ones and a change in entry 1, the files of entries 1, 3 and 4 are
        // queued for TakeRefreshedTimelines.
        for (uint32_t i = 0; i < fresh->GetEntryCount(); ++i) {
            const SchemaEntry* now = fresh->GetEntryAt(i);
            const SchemaEntry* old = schema->GetEntryAt(i);
            if (old != nullptr && std::memcmp(now, old, sizeof *now) == 0) continue;
            std::wstring btl;
            if (BuildBlobTimelineFilePath(fresh->GetDataFolder(), BlockId{now->blockId}, btl))
                refreshedTimelines_.emplace_back(id, btl);
        }
        Schema* old = schema;
        std::replace(mountOrder_.begin(), mountOrder_.end(), old, fresh.get());
        schema = fresh.release();
        delete old;
        // The mark read before the load is the one kept. It was equal to the mark after the load,
        // so it belongs to exactly what is now in memory.
        marks_[id] = before;
        replaced = true;
    }
    return replaced;
}

// Swapping hands each queued path out once and leaves the queue empty. A block that changed in two
// refreshes with no call in between appears twice.
std::vector<std::pair<Guid, std::wstring>> SchemaManager::TakeRefreshedTimelines() {
    CsLocker lock(lock_);
    std::vector<std::pair<Guid, std::wstring>> out;
    out.swap(refreshedTimelines_);
    return out;
}

// Succeeds even when volumes were left out, so a caller that needs to know asks GetSchemaCount or
// looks for the volume.
int SchemaManager::LoadSchemas(const std::vector<VolumeInfo>& volumes) {
    CsLocker lock(lock_);
    // A volume whose table does not load is left out (LoadOne logs it); the others are loaded.
    for (const VolumeInfo& volume : volumes) static_cast<void>(LoadOne(volume));
    // Done once after the loop, so that the choice for each stream is made among all the volumes
    // and not only those loaded so far.
    AssignCurrentSchemas();
    return kResultOk;
}

// Unlike LoadSchemas, it passes the load error back. After a success, streams that had no current
// volume may get one, while streams that have one keep it.
int SchemaManager::LoadSchema(const VolumeInfo& volume) {
    CsLocker lock(lock_);
    if (schemas_.count(volume.VolumeId) != 0) return kResultOk;
    const int rc = LoadOne(volume);
    if (rc != kResultOk) return rc;
    AssignCurrentSchemas();
    return kResultOk;
}

// The table is saved and flushed before it is dropped; the result is that of the save, or 1 when
// the volume is not mounted.
int SchemaManager::UnloadSchema(const Guid& volumeId) { return Unload(volumeId, true); }

// Changes made since the last save are dropped with the table.
int SchemaManager::DiscardSchema(const Guid& volumeId) { return Unload(volumeId, false); }

// Takes the volume out of every container first, then saves if asked, then deletes the object. The
// lock is held throughout, so no other thread can pick up the pointer in between. A volume that is
// not mounted returns 1.
int SchemaManager::Unload(const Guid& volumeId, bool save) {
    CsLocker lock(lock_);
    auto it = schemas_.find(volumeId);
    if (it == schemas_.end()) return 1;
    Schema* schema = it->second;
    schemas_.erase(it);
    marks_.erase(volumeId);
    mountOrder_.erase(std::remove(mountOrder_.begin(), mountOrder_.end(), schema), mountOrder_.end());
    // Streams that were writing here lose their current volume and get another choice at their
    // next GetCurrentBlockId or NewAllocBlockId. Left in place, the pointers would refer to a
    // deleted object. erase returns the next position, so only the other branch advances.
    for (auto cur = current_.begin(); cur != current_.end();) {
        if (cur->second == schema)
            cur = current_.erase(cur);
        else
            ++cur;
    }
    writers_.erase(volumeId);
    // The failure count does not outlive the mount: a volume mounted again starts as healthy.
    health_.erase(volumeId);
    std::wstring failedPath;
    // This is the last save the object gets, so it asks for a flush, which SaveSchema and
    // SaveAllSchemas do not.
    const int rc = save ? schema->Save(0, 1, &failedPath) : kResultOk;
    if (rc != kResultOk)
        CVN_LOG(2, L"the block table of volume %s was unloaded unsaved: %s failed (%d).", volumeId.ToString(1).c_str(),
                failedPath.c_str(), rc);
    // Deleted after a failed save as well. The caller learns of the loss from the result, and the
    // table on the disk is whatever the failed save left.
    delete schema;
    return rc;
}

// Saves nothing and takes no lock; Clear holds it, and the destructor runs alone. Containers with
// pointers or volume ids are emptied together with the map, while the reader positions are left to
// the callers.
void SchemaManager::DeleteAllSchemas() {
    for (auto& [id, schema] : schemas_) delete schema;
    schemas_.clear();
    marks_.clear();
    mountOrder_.clear();
    current_.clear();
    writers_.clear();
    health_.clear();
}

// Unsaved changes are dropped here, so SaveAllSchemas has to come first if they matter.
void SchemaManager::Clear() {
    // Held throughout, so that no other thread works on a schema being deleted.
    CsLocker lock(lock_);
    DeleteAllSchemas();
    readers_.clear();
}

// A volume that is not mounted returns 0 and touches nothing. The save asks for no flush;
// SaveVolumeSchema lets the caller choose.
int SchemaManager::SaveSchema(const Guid& volumeId) {
    CsLocker lock(lock_);
    Schema* schema = FindSchema(volumeId);
    if (schema == nullptr) return 0;
    std::wstring failedPath;
    const int rc = schema->Save(0, 0, &failedPath);
    if (rc != kResultOk) CVN_LOG(2, L"cannot save the block table: %s failed (%d).", failedPath.c_str(), rc);
    return rc;
}

// One table that cannot be saved does not keep the others from being saved. There is no result, so
// the log is the only trace of a failure.
void SchemaManager::SaveAllSchemas() {
    CsLocker lock(lock_);
    for (Schema* schema : mountOrder_) {
        std::wstring failedPath;
        if (const int rc = schema->Save(0, 0, &failedPath); rc != kResultOk)
            CVN_LOG(2, L"cannot save the block table: %s failed (%d).", failedPath.c_str(), rc);
    }
}

uint32_t SchemaManager::GetSchemaCount() const {
    CsLocker lock(lock_);
    return static_cast<uint32_t>(mountOrder_.size());
}

// Copies the information out under the lock, so the caller may go on using it after the volume is
// unloaded. On false, `out` is unchanged.
bool SchemaManager::GetVolumeInfo(const Guid& volumeId, VolumeInfo& out) const {
    CsLocker lock(lock_);
    const Schema* schema = LoadedSchema(volumeId);
    if (schema == nullptr) return 0;
    out = schema->GetVolumeInfo();
    return 1;
}

bool SchemaManager::GetVolumePath(const Guid& volumeId, std::wstring& out) const {
    CsLocker lock(lock_);
    const Schema* schema = LoadedSchema(volumeId);
    if (schema == nullptr) return 0;
    out = schema->GetVolumeInfo().Path;
    return 1;
}

// Adds to what the set already holds, so a caller that wants the mounted volumes alone passes an
// empty set.
bool SchemaManager::GetVolumeIds(std::set<Guid>& out) const {
    CsLocker lock(lock_);
    for (const Schema* schema : mountOrder_)
        if (schema->IsLoaded()) out.insert(schema->GetVolumeInfo().VolumeId);
    return out.empty() ? 0 : 1;
}

// Neighbours are taken in mount order. With volumes A, B and C, the one before B is A; the one
// before A is C when `wrap` is set, and there is none otherwise. A single volume with `wrap` is
// its own neighbour.
bool SchemaManager::GetPrevVolumeId(const Guid& volumeId, Guid& out, int wrap) const {
    CsLocker lock(lock_);
    const Schema* schema = LoadedSchema(volumeId);
    if (schema == nullptr) return 0;
    auto pos = std::find(mountOrder_.begin(), mountOrder_.end(), schema);
    if (pos == mountOrder_.end()) return 0;
    const Schema* neighbour = nullptr;
    if (pos != mountOrder_.begin())
        neighbour = *(pos - 1);
    else if (wrap)
        neighbour = mountOrder_.back();
    else
        return 0;
    if (neighbour->IsLoaded()) out = neighbour->GetVolumeInfo().VolumeId;
    return 1;
}

// Goes round without being asked: after the last volume comes the first, and a single volume
// follows itself. A caller walking the volumes has to stop when it is back where it began.
bool SchemaManager::GetNextVolumeId(const Guid& volumeId, Guid& out) const {
    CsLocker lock(lock_);
    const Schema* schema = LoadedSchema(volumeId);
    if (schema == nullptr) return 0;
    auto pos = std::find(mountOrder_.begin(), mountOrder_.end(), schema);
    if (pos == mountOrder_.end()) return 0;
    ++pos;
    const Schema* neighbour = pos == mountOrder_.end() ? mountOrder_.front() : *pos;
    if (neighbour->IsLoaded()) out = neighbour->GetVolumeInfo().VolumeId;
    return 1;
}

// Set to zero first, so the caller has a defined value also when the volume is not mounted.
bool SchemaManager::GetUsedBytes(const Guid& volumeId, uint64_t& out) const {
    CsLocker lock(lock_);
    out = 0;
    const Schema* schema = FindSchema(volumeId);
    return schema == nullptr ? 0 : schema->GetUsedBytes(out);
}

// ---- writing --------------------------------------------------------------------------------------

bool SchemaManager::BeginWrite(const StreamId& stream, const Guid& volumeId) {
    CVN_LOG(5, L"entry (StreamId=%s/%d)", stream.guid.ToString(1).c_str(), static_cast<int>(stream.channel));
    CsLocker lock(lock_);
    Schema* schema = FindSchema(volumeId);
    if (schema == nullptr) {
        CVN_LOG(5, L"exit");
        return 0;
    }
    // Must be asked before the registration below is added, since afterwards the count is no
    // longer zero. Only the first writer of a volume sets the mark on the disk.
    const bool first = writers_.count(volumeId) == 0;
    writers_.emplace(volumeId, stream);
    CVN_LOG(5, L"insert Schema Write Streams(VolumeId=%s)", volumeId.ToString(1).c_str());
    // Without the open-for-writing mark on the disk a crash would leave a volume that looks
    // cleanly closed: the caller hears it.
    const bool marked = !first || schema->BeginWrite();
    if (!marked) CVN_LOG(2, L"cannot set the open-for-writing mark of %s.", schema->GetSchemaPath().c_str());
    CVN_LOG(5, L"exit");
    // The registration stands even when the mark could not be set, so EndWrite is due in either
    // case.
    return marked;
}

namespace {
// Clears the open-for-writing mark; true also when it is not set (nothing to write).
bool ClearMark(Schema& schema) {
    // Makes a repeated call harmless: once the mark is down, nothing is written again.
    if (!schema.IsLoaded() || schema.GetHeader().openForWriting == 0) return true;
    return schema.EndWrite();
}
}  // namespace

// Ends one registration. With two streams writing to a volume, the first call leaves one
// registration and the mark stays; the second leaves none and the mark is cleared.
bool SchemaManager::EndWrite(const StreamId& stream, const Guid& volumeId) {
    CsLocker lock(lock_);
    auto range = writers_.equal_range(volumeId);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == stream) {
            writers_.erase(it);
            // Takes off one registration only, and leaves the loop because the erased iterator can
            // no longer be advanced.
            break;
        }
    }
    Schema* schema = FindSchema(volumeId);
    // Decided by the writers that remain, not by whether this stream was found: a volume without
    // writers has its mark cleared also after a call for an unregistered stream. A volume that is
    // not mounted has nothing to clear and counts as success.
    if (schema != nullptr && writers_.count(volumeId) == 0 && !ClearMark(*schema)) {
        CVN_LOG(2, L"cannot clear the open-for-writing mark of %s.", schema->GetSchemaPath().c_str());
        return 0;
    }
    return 1;
}

void SchemaManager::EndWriteAll() {
    CsLocker lock(lock_);
    // Each registration is removed whether or not its mark could be cleared, so the loop ends.
    // Further registrations of the same volume find the mark already down in ClearMark.
    while (!writers_.empty()) {
        auto it = writers_.begin();
        if (Schema* schema = FindSchema(it->first); schema != nullptr && !ClearMark(*schema))
            CVN_LOG(2, L"cannot clear the open-for-writing mark of %s.", schema->GetSchemaPath().c_str());
        writers_.erase(it);
    }
}

bool SchemaManager::IsWriting() const {
    CsLocker lock(lock_);
    return writers_.empty() ? 0 : 1;
}

// Counts registrations, not volumes or streams: two streams writing to one volume count as two.
size_t SchemaManager::GetWriteRegistrationCount() const {
    CsLocker lock(lock_);
    return writers_.size();
}

// Looks at all mounted volumes, including those left for failing, because the allocators do ask
// these in their second pass.
bool SchemaManager::HasFreeBlock() const {
    CsLocker lock(lock_);
    for (const auto& [id, schema] : schemas_)
        if (schema->GetFreeBlockCount() != 0) return 1;
    return 0;
}

// Gives a volume to the streams that have a last-block record somewhere but no current volume yet.
// GetCurrentBlockId does the choosing and stores it in current_; the values it returns are not
// used.
void SchemaManager::AssignCurrentSchemas() {
    CsLocker lock(lock_);
    std::vector<StreamId> streams;
    GetAllLastBlockStreams(streams);
    for (const StreamId& stream : streams) {
        // A stream that already has a volume is not moved when another volume is mounted.
        if (current_.count(stream) != 0) continue;
        Guid volumeId;
        uint32_t blockSize = 0;
        BlockId blockId = kNoBlock;
        // Only the choice of the stream's current schema matters here; a stream without a block to
        // continue gets one when it is next written.
        static_cast<void>(GetCurrentBlockId(stream, volumeId, blockSize, blockId));
    }
}

// Names the block a stream can continue, and fixes its current volume if it has none. The choice
// is the first volume in mount order with a free block, or, when all are full, the one where the
// stream was last written. False may therefore mean that a volume was chosen but holds no block of
// the stream.
bool SchemaManager::GetCurrentBlockId(const StreamId& stream, Guid& volumeId, uint32_t& blockSize, BlockId& blockId) {
    CsLocker lock(lock_);
    Schema* schema = nullptr;
    auto cur = current_.find(stream);
    if (cur != current_.end()) {
        schema = cur->second;
    } else {
        if (mountOrder_.empty()) return 0;
        // A volume left for failing only when no other has a free block.
        for (int pass = 0; pass < 2 && schema == nullptr; ++pass) {
            for (Schema* candidate : mountOrder_) {
                if (pass == 0 && IsLeft(candidate)) continue;
                if (candidate->GetFreeBlockCount() != 0) {
                    schema = candidate;
                    break;
                }
            }
        }
        if (schema == nullptr) {
            // Every volume full: continue where the stream's newest block ends latest.
            int64_t latestEnd = 0;
            for (Schema* candidate : mountOrder_) {
                if (!candidate->IsLoaded()) continue;
                LastBlockRecord record;
                if (!candidate->GetLastBlockRecord(stream, record)) continue;
                const SchemaEntry* entry = candidate->FindEntry(record.blockId);
                // A last-block record may name a block that is gone from the table or was freed
                // since; such a volume offers nothing to continue.
                if (entry == nullptr || Schema::IsFreeEntry(*entry)) continue;
                // The first usable volume is taken whatever its end time, since the starting 0 is
                // no real time. With ends of 500, 900 and 700 the second volume wins; on a tie the
                // one mounted earlier stays.
                if (schema == nullptr || entry->endTime > latestEnd) {
                    schema = candidate;
                    latestEnd = entry->endTime;
                }
            }
            if (schema == nullptr) return 0;
        }
        // Stored even if no block is found below, so that the allocation which then has to follow
        // starts from this volume.
        current_[stream] = schema;
    }
    if (schema == nullptr) return 0;
    BlockId newest = kNoBlock;
    // Asks only the chosen volume. A stream whose blocks all lie on others gets false here and
    // needs a new block.
    if (!schema->GetNewestBlockId(stream, newest)) return 0;
    volumeId = schema->GetVolumeInfo().VolumeId;
    blockSize = schema->GetVolumeInfo().MaxBlobDataSizeBytes;
    blockId = newest;
    return 1;
}

// Offers the other volumes to `take` one after another, starting behind `current` and going round.
// With four volumes and `current` at index 2 the order is 3, 0, 1. `take` allocates, so the first
// true ends the walk; asking further would take a second block. A null or unmounted `current`
// gives null.
Schema* SchemaManager::FirstOtherSchema(Schema* current, bool skipLeft, const std::function<bool(Schema&)>& take) {
    if (current == nullptr) return nullptr;
    auto pos = std::find(mountOrder_.begin(), mountOrder_.end(), current);
    if (pos == mountOrder_.end()) return nullptr;
    const size_t start = static_cast<size_t>(pos - mountOrder_.begin());
    const size_t count = mountOrder_.size();
    // Steps run from 1 to count - 1, so `current` itself is never offered, and with a single
    // volume the loop does not run.
    for (size_t step = 1; step < count; ++step) {
        Schema* candidate = mountOrder_[(start + step) % count];
        if (skipLeft && IsLeft(candidate)) continue;
        if (take(*candidate)) return candidate;
    }
    return nullptr;
}

// Takes an existing free entry on another volume. `blockId` is filled by the volume that gave the
// block, and the caller gets that volume as the result.
Schema* SchemaManager::AllocFromOtherSchemas(Schema* current, const StreamId& stream, BlockId& blockId,
                                             bool skipLeft, bool link) {
    return FirstOtherSchema(current, skipLeft,
                            [&](Schema& candidate) { return candidate.AllocFreeBlock(stream, blockId, link); });
}

// The same walk, but each volume is asked to add a block to its table, which needs the database
// number. The callers try it after AllocFromOtherSchemas has found no free entry.
Schema* SchemaManager::AddBlockOnOtherSchemas(Schema* current, const StreamId& stream, BlockId& blockId,
                                              uint32_t databaseNumber, bool skipLeft, bool link) {
    return FirstOtherSchema(current, skipLeft, [&](Schema& candidate) {
        return candidate.AddBlock(stream, blockId, databaseNumber, link);
    });
}

// Gives the stream the block that begins earliest over all permitted volumes, at the cost of what
// that block holds. `from` is the volume the stream comes from, and `avoid` one that must not be
// used at all. Expects the lock to be held.
Schema* SchemaManager::ReuseOldestBlock(const StreamId& stream, BlockId& blockId, bool skipLeft,
                                        const Schema* from, const Schema* avoid) {
    CVN_LOG(5, L"find overwritable block between all shcemas/volumes(SchemaCounts=%d).",
            static_cast<int>(mountOrder_.size()));
    Schema* oldest = nullptr;
    BlockId oldestId = kNoBlock;
    int64_t oldestBegin = 0;
    for (Schema* candidate : mountOrder_) {
        if (!candidate->IsLoaded() || candidate == avoid || (skipLeft && IsLeft(candidate))) continue;
        BlockId id = kNoBlock;
        int64_t begin = 0;
        int64_t end = 0;
        if (!candidate->FindOldestBlock(id, begin, end)) continue;
        // With oldest blocks beginning at 300, 100 and 200, the second volume is taken. Equal
        // begins stay with the volume mounted earlier.
        if (oldest == nullptr || begin < oldestBegin) {
            oldest = candidate;
            oldestId = id;
            oldestBegin = begin;
        }
    }
    // Linked to the stream's chain end there only when the stream comes from that volume.
    const bool link = avoid == nullptr && (from == nullptr || oldest == from);
    if (oldest == nullptr) return nullptr;
    // The listener is told before the reassignment, while the entry still describes the old
    // contents. The pointer is loaded once, so the null test and the call concern the same
    // listener, which runs with the lock held. Blocks already free are not announced.
    if (BlockLeavingListener* listener = leavingListener_.load(); listener != nullptr) {
        const SchemaEntry* entry = oldest->FindEntry(oldestId);
        if (entry != nullptr && !Schema::IsFreeEntry(*entry))
            listener->OnBlockLeaving(oldest->GetVolumeInfo().VolumeId, *entry, 0);
    }
    // No second candidate is tried here. A failure gives null, and the caller decides whether to
    // go on.
    if (!oldest->ReassignBlock(stream, oldestId, link)) return nullptr;
    blockId = oldestId;
    return oldest;
}

// A volume without an entry in health_ has had no failure since its last success. An entry alone
// does not mean it was left: the count may still be below the limit.
bool SchemaManager::IsLeft(const Schema* schema) const {
    if (schema == nullptr) return false;
    auto it = health_.find(schema->GetVolumeInfo().VolumeId);
    return it != health_.end() && it->second.left;
}

// Gives a left volume the chance to prove itself by handing out one of its blocks. Both allocators
// call this before their normal search, since that search passes left volumes over first and a
// recovered volume might never be asked.
Schema* SchemaManager::ProbeLeftVolume(Schema* current, const StreamId& stream, BlockId& blockId, bool onDemand,
                                       uint32_t databaseNumber) {
    if (health_.empty()) return nullptr;
    const uint64_t now = timer_ms();
    for (Schema* candidate : mountOrder_) {
        auto it = health_.find(candidate->GetVolumeInfo().VolumeId);
        // Only left volumes whose waiting time is over are asked. With an interval of 5000, a
        // volume that failed at 10000 is due from 15000 on; a probe that yields no block also uses
        // up its turn.
        if (it == health_.end() || !it->second.left || now < it->second.probeAt) continue;
        // One allocation per interval tries the volume; its outcome is what the writer notes next.
        it->second.probeAt = now + probeIntervalMs_;
        // A stream coming from another volume does not continue its chain end here in time.
        const bool link = current == nullptr || candidate == current;
        // A free entry is preferred. Growing the table is tried only for callers whose volumes
        // grow on demand.
        if (candidate->AllocFreeBlock(stream, blockId, link) ||
            (onDemand && candidate->AddBlock(stream, blockId, databaseNumber, link))) {
            CVN_LOG(3, L"a block of a volume left for failing is tried again. (Volume=%s)",
                    candidate->GetVolumeInfo().Path.c_str());
            // The volume is still marked as left at this point. Only NoteVolumeSuccess lifts the
            // mark, once the writer reports that the block was usable.
            return candidate;
        }
    }
    return nullptr;
}

// Counts failures in a row, as a success erases the whole entry. The failure that brings the count
// to kVolumeFailuresToLeave returns kLeft; those before and after return kNone, so the caller sees
// the change once.
SchemaManager::VolumeChange SchemaManager::NoteVolumeFailure(const Guid& volumeId) {
    CsLocker lock(lock_);
    if (LoadedSchema(volumeId) == nullptr) return VolumeChange::kNone;
    VolumeHealth& h = health_[volumeId];
    // Moved by each failure, also when the volume was left before, so a failed probe postpones the
    // next one by a full interval.
    h.probeAt = timer_ms() + probeIntervalMs_;
    if (h.left) return VolumeChange::kNone;
    if (++h.failures < kVolumeFailuresToLeave) return VolumeChange::kNone;
    h.left = true;
    return VolumeChange::kLeft;
}

// A single success forgets all earlier failures and lifts the left mark. kBack is returned only if
// the volume had been left, not when merely a few failures are forgotten.
SchemaManager::VolumeChange SchemaManager::NoteVolumeSuccess(const Guid& volumeId) {
    CsLocker lock(lock_);
    auto it = health_.find(volumeId);
    if (it == health_.end()) return VolumeChange::kNone;
    const bool wasLeft = it->second.left;
    health_.erase(it);
    return wasLeft ? VolumeChange::kBack : VolumeChange::kNone;
}

bool SchemaManager::IsVolumeLeft(const Guid& volumeId) const {
    CsLocker lock(lock_);
    auto it = health_.find(volumeId);
    return it != health_.end() && it->second.left;
}

void SchemaManager::SetVolumeProbeInterval(uint64_t ms) {
    CsLocker lock(lock_);
    probeIntervalMs_ = ms;
    const uint64_t due = timer_ms() + ms;
    // A probe can be brought forward but not put off. At time 1000 with a new interval of 200, a
    // probe planned for 5000 moves to 1200, while one planned for 1100 stays.
    for (auto& [volume, h] : health_) h.probeAt = std::min(h.probeAt, due);
}

// Moves a stream away from the volume `avoid`. It tries the free blocks of the other volumes, then
// growing one if `onDemand` is set, or else overwriting the oldest block in overwrite mode 1.
// Volumes left for failing are not asked at all, so false means that no healthy other volume has a
// block to give.
bool SchemaManager::AllocOnOtherVolume(const StreamId& stream, const Guid& avoid, bool onDemand, uint32_t overwriteMode,
                                      uint32_t databaseNumber, Guid& volumeId, uint32_t& blockSize, BlockId& blockId,
                                      int& overwritten) {
    overwritten = 0;
    CsLocker lock(lock_);
    Schema* left = FindSchema(avoid);
    // The walk over the other volumes begins behind this one, so it must still be mounted.
    if (left == nullptr || std::find(mountOrder_.begin(), mountOrder_.end(), left) == mountOrder_.end()) return 0;
    BlockId allocated = kNoBlock;
    // The stream's blocks on the volume it leaves are not continued in time by the new one.
    Schema* chosen = AllocFromOtherSchemas(left, stream, allocated, true, false);
    if (chosen == nullptr && onDemand)
        chosen = AddBlockOnOtherSchemas(left, stream, allocated, databaseNumber, true, false);
    // Passing the volume as `avoid` keeps its own oldest block out of the choice and leaves the
    // reused block unlinked.
    if (chosen == nullptr && !onDemand && overwriteMode == 1) {
        chosen = ReuseOldestBlock(stream, allocated, true, left, left);
        if (chosen != nullptr) overwritten = 1;
    }
    if (chosen == nullptr || !chosen->IsLoaded()) return 0;
    // From here on the stream's records, closes and saves go to the new volume's table. On failure
    // the stream stays where it was.
    current_[stream] = chosen;
    volumeId = chosen->GetVolumeInfo().VolumeId;
    blockSize = chosen->GetVolumeInfo().MaxBlobDataSizeBytes;
    blockId = allocated;
    return 1;
}

// Hands out a copy, since a pointer into the table would not be protected once the lock is
// released.
bool SchemaManager::GetBlockEntry(const Guid& volumeId, BlockId blockId, SchemaEntry& out) const {
    CsLocker lock(lock_);
    const Schema* schema = LoadedSchema(volumeId);
    const SchemaEntry* entry = schema != nullptr ? schema->FindEntry(blockId) : nullptr;
    if (entry == nullptr) return 0;
    out = *entry;
    return 1;
}

bool SchemaManager::RestoreBlockEntry(const Guid& volumeId, const SchemaEntry& entry) {
    CsLocker lock(lock_);
    Schema* schema = LoadedSchema(volumeId);
    return schema != nullptr ? schema->RestoreEntry(entry) : 0;
}

// Undoes an allocation: the block becomes free and the stream no longer names it as its last.
// Unlike FreeBlock, no listener is told.
bool SchemaManager::GiveBackBlock(const Guid& volumeId, const StreamId& stream, BlockId blockId) {
    CsLocker lock(lock_);
    Schema* schema = LoadedSchema(volumeId);
    if (schema == nullptr || !schema->FreeBlock(stream, blockId)) return 0;
    LastBlockRecord record;
    // Only a record naming this very block is removed. One that names another block still tells
    // where the stream can continue.
    if (schema->GetLastBlockRecord(stream, record) && record.blockId == blockId) {
        record.blockId = kNoBlock;  // removes the stream's record
        if (!schema->SetLastBlockRecord(record))
            CVN_LOG(2, L"the last-block record of a block given back was not removed. (BlockId=%u)", blockId);
    }
    // The block is free by now, so this is a success even if the record could not be removed; that
    // case is only logged.
    return 1;
}

// Finds the next block among existing entries, without growing a table. The search for free blocks
// starts at the stream's current volume; without one, only a probe or overwriting can yield a
// block. `overwritten` becomes 1 when an old block had to give way in the normal search.
bool SchemaManager::NextAllocBlockId(const StreamId& stream, Guid& volumeId, uint32_t& blockSize, BlockId& blockId,
                                    uint32_t overwriteMode, int& overwritten) {
    overwritten = 0;
    CVN_LOG(5, L"entry (StreamId=%s/%d)", stream.guid.ToString(1).c_str(), static_cast<int>(stream.channel));
    CsLocker lock(lock_);

    Schema* chosen = nullptr;
    BlockId allocated = kNoBlock;
    auto cur = current_.find(stream);
    Schema* current = cur == current_.end() ? nullptr : cur->second;
    if (cur != current_.end() && current == nullptr) {
        CVN_LOG(2, L"schema is null.");
        return 0;
    }
    // Free entries only: with `onDemand` false the table is not grown and the database number 0 is
    // not used. A block found here skips the loop below.
    chosen = ProbeLeftVolume(current, stream, allocated, false, 0);

    // Volumes left for failing are passed over first, and asked only when no other gives a block.
    for (int pass = 0; pass < 2 && chosen == nullptr; ++pass) {
        const bool skipLeft = pass == 0;
        // The stream's own volume comes first, which keeps its blocks together. If it is marked as
        // left, it has to wait for the second pass.
        if (current != nullptr && !(skipLeft && IsLeft(current)) && current->AllocFreeBlock(stream, allocated)) {
            CVN_LOG(5, L"found next block in same schema.");
            chosen = current;
            break;
        }
        CVN_LOG(5, L"find emptied block between other schemas/volumes (SchemaCounts=%d).",
                static_cast<int>(mountOrder_.size()));
        // A block of another volume is not linked to the stream's chain end there: the stream's
        // blocks on this volume lie between them in time, and a reader following the link would
        // pass over them.
        chosen = AllocFromOtherSchemas(current, stream, allocated, skipLeft, false);
        // Each pass finishes its overwriting before the next begins. In mode 1 the oldest block of
        // a healthy volume is thus reused before a free block on a failing volume is touched.
        if (chosen != nullptr || overwriteMode != 1) continue;
        chosen = ReuseOldestBlock(stream, allocated, skipLeft, current);
        if (chosen != nullptr) overwritten = 1;
    }
    if (chosen == nullptr) {
        CVN_LOG(2, overwriteMode != 1 ? L"next alloc schema pointer is null." : L"overwritable schema is null.");
        return 0;
    }
    return HandOut(stream, chosen, allocated, volumeId, blockSize, blockId, L"next");
}

// The common end of both allocators. Making the chosen volume the current one is what directs the
// following AddRecord, CloseBlock and SetLastBlockRecord calls to the table that owns the new
// block.
int SchemaManager::HandOut(const StreamId& stream, Schema* chosen, BlockId allocated, Guid& volumeId,
                           uint32_t& blockSize, BlockId& blockId, const wchar_t* what) {
    current_[stream] = chosen;
    if (chosen->IsLoaded()) {
        volumeId = chosen->GetVolumeInfo().VolumeId;
        blockSize = chosen->GetVolumeInfo().MaxBlobDataSizeBytes;
    }
    blockId = allocated;
    CVN_LOG(5, L"End alloc %s block. (VolumeId=%s, BlockId=%08x)", what,
            chosen->GetVolumeInfo().VolumeId.ToString(1).c_str(), allocated);
    return 1;
}

// Allocates on volumes that grow: first a new entry on the stream's own volume, then a freed block
// elsewhere, then a new entry elsewhere. No block is overwritten, and the overwrite mode is
// ignored.
bool SchemaManager::NewAllocBlockId(const StreamId& stream, Guid& volumeId, uint32_t& blockSize, BlockId& blockId,
                                   uint32_t /*overwriteMode*/, uint32_t databaseNumber) {
    CVN_LOG(5, L"entry (StreamId=%s/%d)", stream.guid.ToString(1).c_str(), static_cast<int>(stream.channel));
    CsLocker lock(lock_);

    Schema* schema = nullptr;
    auto cur = current_.find(stream);
    // Must be noted before current_ is filled below, because afterwards the stream always has an
    // entry. It decides whether a block on another volume is linked.
    const bool hadCurrent = cur != current_.end();
    if (cur != current_.end()) {
        schema = cur->second;
    } else {
        if (mountOrder_.empty()) {
            CVN_LOG(2, L"not exist Database schema.");
            return 0;
        }
        // Remains the choice only when every volume is marked as left; otherwise the first healthy
        // one in mount order replaces it.
        schema = mountOrder_.front();
        for (Schema* candidate : mountOrder_) {
            if (!IsLeft(candidate)) {
                schema = candidate;
                break;
            }
        }
        // This choice stays even if no block can be allocated below, so the next call starts from
        // the same volume.
        current_[stream] = schema;
    }
    if (schema == nullptr) {
        CVN_LOG(2, L"Database schema is null.");
        return 0;
    }

    BlockId allocated = kNoBlock;
    // Here the probe may also grow the table of the failing volume, which is why the database
    // number is passed on.
    Schema* chosen = ProbeLeftVolume(schema, stream, allocated, true, databaseNumber);
    for (int pass = 0; pass < 2 && chosen == nullptr; ++pass) {
        const bool skipLeft = pass == 0;
        // In the first pass a volume marked as left is not grown. The second pass asks it too,
        // after no healthy volume gave a block.
        if (!(skipLeft && IsLeft(schema)) && schema->AddBlock(stream, allocated, databaseNumber)) {
            CVN_LOG(5, L"found next block in same schema.");
            chosen = schema;
            break;
        }
        CVN_LOG(5, L"find emptied block between other schemas/volumes. (SchemaCounts=%d).",
                static_cast<int>(mountOrder_.size()));
        // On another volume the block is not linked to the stream's chain end there (as in
        // NextAllocBlockId), unless the stream had no volume yet.
        chosen = AllocFromOtherSchemas(schema, stream, allocated, skipLeft, !hadCurrent);
        // Volumes of this kind grow on demand and hold no free entries of their own: when none
        // offers a freed block, the stream moves on by growing the next volume with room left.
        if (chosen == nullptr)
            chosen = AddBlockOnOtherSchemas(schema, stream, allocated, databaseNumber, skipLeft, !hadCurrent);
    }
    if (chosen == nullptr) {
        CVN_LOG(2, L"next alloc shcema is null.");
        return 0;
    }
    return HandOut(stream, chosen, allocated, volumeId, blockSize, blockId, L"new");
}

// False has two meanings: with `dataFolder` filled, the stream has a volume but no record; with it
// untouched, there is no loaded current volume. A caller that tells them apart passes an empty
// string.
bool SchemaManager::GetLastBlockRecord(const StreamId& stream, std::wstring& dataFolder, LastBlockRecord& out) const {
    CsLocker lock(lock_);
    const Schema* schema = CurrentSchema(stream);
    if (schema == nullptr || !schema->IsLoaded()) return 0;
    // The folder also without a record: a last-block file older than the table (a power cut
    // between their saves) must not keep the stream from its block.
    dataFolder = schema->GetDataFolder();
    return schema->GetLastBlockRecord(stream, out) ? 1 : 0;
}

// The record carries only its stream, so it is counted on the stream's current volume. It has to
// be added before a further allocation moves the stream elsewhere.
bool SchemaManager::AddRecord(const RecordHeader& record) {
    CsLocker lock(lock_);
    const StreamId stream = StreamFromBytes(record.streamGuid, record.streamChannel);
    Schema* schema = CurrentSchema(stream);
    if (schema != nullptr && schema->AddRecord(record)) return 1;
    CVN_LOG(2, L"the block table does not count the record of %lld (StreamId=%s/%d).",
            static_cast<long long>(record.time), stream.guid.ToString(1).c_str(), static_cast<int>(stream.channel));
    return 0;
}

bool SchemaManager::AddRecords(const std::vector<RecordHeader>& records) {
    CsLocker lock(lock_);
    bool all = true;
    // The call stands to the left of && so that it runs for every record. The other way round, the
    // first failure would keep all later records from being counted. An empty list gives true.
    for (const RecordHeader& record : records) all = AddRecord(record) && all;
    return all;
}

// Works on the current volume, so it has to come before the allocation of the next block, which
// may make another volume current.
bool SchemaManager::CloseBlock(const StreamId& stream) {
    CsLocker lock(lock_);
    Schema* schema = CurrentSchema(stream);
    if (schema != nullptr && schema->CloseBlock(stream)) return 1;
    CVN_LOG(2, L"the block table cannot close the current block (StreamId=%s/%d).", stream.guid.ToString(1).c_str(),
            static_cast<int>(stream.channel));
    return 0;
}

// Stored in the table of the stream's current volume, whatever volume the caller has in mind, so
// the stream must already have been moved to the volume that owns the block.
bool SchemaManager::SetLastBlockRecord(const LastBlockRecord& record) {
    CsLocker lock(lock_);
    const StreamId stream = StreamFromBytes(record.streamGuid, record.streamChannel);
    Schema* schema = CurrentSchema(stream);
    if (schema != nullptr && schema->SetLastBlockRecord(record)) return 1;
    CVN_LOG(2, L"the last-block record of block %u is not kept (StreamId=%s/%d).", record.blockId,
            stream.guid.ToString(1).c_str(), static_cast<int>(stream.channel));
    return 0;
}

// A stream without a current volume fails with kResultSchemaNotLoaded in `result`.
bool SchemaManager::SaveStreamSchema(const StreamId& stream, int flush, int* result, std::wstring* failedPath) {
    CsLocker lock(lock_);
    return SaveSchema(CurrentSchema(stream), flush, result, failedPath);
}

// Asks for a flush without leaving that to the caller, and calls KeepAssignments before the save,
// not after it.
bool SchemaManager::SaveStreamAssignment(const StreamId& stream, int* result, std::wstring* failedPath) {
    CsLocker lock(lock_);
    Schema* schema = CurrentSchema(stream);
    if (schema != nullptr) schema->KeepAssignments();
    return SaveSchema(schema, 1, result, failedPath);
}

bool SchemaManager::SaveVolumeSchema(const Guid& volumeId, int flush, int* result, std::wstring* failedPath) {
    CsLocker lock(lock_);
    return SaveSchema(LoadedSchema(volumeId), flush, result, failedPath);
}

// Accepts null for a volume that was not found, so the public methods can pass their lookup on
// unchecked. In that case `failedPath` is not written, as no file was involved. The caller holds
// the lock.
bool SchemaManager::SaveSchema(Schema* schema, int flush, int* result, std::wstring* failedPath) {
    const int rc = schema != nullptr ? schema->Save(0, flush, failedPath) : kResultSchemaNotLoaded;
    if (result != nullptr) *result = rc;
    return rc == kResultOk ? 1 : 0;
}

// ---- queries --------------------------------------------------------------------------------------

bool SchemaManager::GetOldestBlockId(const StreamId& stream, Guid& volumeId, BlockId& blockId, int64_t& begin,
                                    int64_t& end) const {
    CsLocker lock(lock_);
    // Starting at the top lets any earlier begin win. Each better block overwrites the outputs as
    // a whole, so they belong to one block; equal begins stay with the volume mounted earlier.
    int64_t best = kMaxTime;
    int result = 0;
    for (const Schema* schema : mountOrder_) {
        if (!schema->IsLoaded()) continue;
        BlockId first = kNoBlock;
        if (!schema->GetFirstBlockId(stream, first)) continue;
        const SchemaEntry* entry = schema->FindEntry(first);
        if (entry == nullptr || entry->beginTime >= best) continue;
        volumeId = schema->GetVolumeInfo().VolumeId;
        blockId = first;
        begin = entry->beginTime;
        end = entry->endTime;
        best = entry->beginTime;
        result = 1;
    }
    return result;
}

// Follows the link on the same volume first and accepts it if the next block starts soon enough;
// otherwise it searches all volumes by time. With an end of 100000, a next begin of 130000 is a
// gap of 30000 and is taken, while 161000 is a gap of 61000 and starts a search from 100001.
bool SchemaManager::GetNextBlockId(const StreamId& stream, const Guid& volumeId, BlockId blockId, int64_t endTime,
                                  Guid& outVolumeId, BlockId& outBlockId, int64_t& begin, int64_t& end) const {
    CsLocker lock(lock_);
    const Schema* schema = FindSchema(volumeId);
    BlockId next = kNoBlock;
    int64_t nextBegin = 0;
    int64_t nextEnd = 0;
    if (schema != nullptr && schema->GetNextBlockId(stream, blockId, next) &&
        schema->GetBlockTimeRange(next, nextBegin, nextEnd)) {
        begin = nextBegin;
        end = nextEnd;
        const int64_t gap = SaturatingSub(nextBegin, endTime);
        if (gap >= 0 && gap <= kMaxContinuationGapMs) {
            outVolumeId = schema->GetVolumeInfo().VolumeId;
            outBlockId = next;
            return 1;
        }
        // The linked block begins before this one ends, so the order in time is broken and no
        // search is made. `begin` and `end` already hold the linked block's times, although the
        // result is false.
        if (gap < 0) {
            CVN_LOG(2, L"xEndTimeOfBlock(%I64d) >= xNextStartTime(%I64d): %s, %s, %s", endTime, nextBegin,
                    schema->GetVolumeInfo().Path.c_str(), BlockFileName(blockId).c_str(), BlockFileName(next).c_str());
            return 0;
        }
    }
    // Reached without a usable link or after a long gap, where another volume may hold the blocks
    // in between. Searching from one past the end keeps a block that ends exactly at `endTime`
    // from being found again.
    return FindNextBlock(stream, SaturatingInc(endTime), outVolumeId, outBlockId, begin, end);
}

// Forward, finds the block that begins earliest between `from` and `to`. Backward, `from` is the
// later time: from 9000 to 2000 searches 2000 to 9000 and takes the block that ends latest, so of
// ends 7000 and 8500 the second wins.
bool SchemaManager::FindBlockByTime(const StreamId& stream, int64_t from, int64_t to, uint32_t forward,
                                   VolumeInfo& volume, BlockId& blockId) const {
    CsLocker lock(lock_);
    const Schema* best = nullptr;
    BlockId bestId = kNoBlock;
    int64_t bestTime = 0;
    for (const Schema* schema : mountOrder_) {
        if (!schema->IsLoaded()) continue;
        BlockId first = kNoBlock;
        BlockId last = kNoBlock;
        int64_t firstBegin = 0;
        int64_t lastEnd = 0;
        if (forward) {
            if (!schema->FindBlockSpan(stream, from, to, first, last, firstBegin, lastEnd)) continue;
            if (best == nullptr || firstBegin < bestTime) {
                best = schema;
                bestId = first;
                bestTime = firstBegin;
            }
        } else {
            if (!schema->FindBlockSpan(stream, to, from, first, last, firstBegin, lastEnd)) continue;
            if (best == nullptr || lastEnd > bestTime) {
                best = schema;
                bestId = last;
                bestTime = lastEnd;
            }
        }
    }
    // A time of 0 stands for a block without times and is not accepted as an answer.
    if (best == nullptr || bestTime == 0 || bestId == kNoBlock || best->GetVolumeInfo().VolumeId.IsNull()) return 0;
    volume = best->GetVolumeInfo();
    blockId = bestId;
    return 1;
}

// Looks forward from `time` with no upper limit. The times are fetched into locals, so the outputs
// are written only when both the block and its times were found.
bool SchemaManager::FindNextBlock(const StreamId& stream, int64_t time, Guid& volumeId, BlockId& blockId,
                                 int64_t& begin, int64_t& end) const {
    CsLocker lock(lock_);
    VolumeInfo volume;
    BlockId found = kNoBlock;
    if (!FindBlockByTime(stream, time, kMaxTime, 1, volume, found)) return 0;
    const Schema* schema = LoadedSchema(volume.VolumeId);
    int64_t foundBegin = 0;
    int64_t foundEnd = 0;
    if (schema == nullptr || !schema->GetBlockTimeRange(found, foundBegin, foundEnd)) return 0;
    volumeId = volume.VolumeId;
    blockId = found;
    begin = foundBegin;
    end = foundEnd;
    return 1;
}

// Confined to one volume and forward only: of the span found, the first block is returned and the
// last one is dropped.
bool SchemaManager::FindBlockOnVolume(const Guid& volumeId, const StreamId& stream, int64_t from, int64_t to,
                                     VolumeInfo& volume, BlockId& blockId) const {
    CsLocker lock(lock_);
    const Schema* schema = LoadedSchema(volumeId);
    if (schema == nullptr) return 0;
    BlockId first = kNoBlock;
    BlockId last = kNoBlock;
    int64_t firstBegin = 0;
    int64_t lastEnd = 0;
    if (!schema->FindBlockSpan(stream, from, to, first, last, firstBegin, lastEnd)) return 0;
    volume = schema->GetVolumeInfo();
    blockId = first;
    return 1;
}

// Stops at the first volume that has a block in the range, as the answer cannot change after that.
bool SchemaManager::HasBlockInRange(const StreamId& stream, int64_t from, int64_t to) const {
    CsLocker lock(lock_);
    for (const Schema* schema : mountOrder_) {
        BlockId found = kNoBlock;
        if (schema->IsLoaded() && schema->FindBlockInRange(stream, from, to, found)) return 1;
    }
    return 0;
}

bool SchemaManager::GetStreamTimeRange(const StreamId& stream, int64_t& begin, int64_t& end) const {
    CsLocker lock(lock_);
    begin = 0;
    end = 0;
    bool any = false;
    for (const Schema* schema : mountOrder_) {
        int64_t b = 0;
        int64_t e = 0;
        if (!schema->IsLoaded() || !schema->GetStreamTimeRange(stream, b, e)) continue;
        // The flag lets the first volume replace the starting zeros; without it no begin above 0
        // could be lower. Ranges of 300 to 500 and 100 to 400 merge to 100 to 500.
        if (!any || b < begin) begin = b;
        if (!any || e > end) end = e;
        any = true;
    }
    // Zero counts as no time, so a range with either end at 0 is reported as missing.
    return begin != 0 && end != 0 ? 1 : 0;
}

bool SchemaManager::GetVolumeStreamTimeRange(const Guid& volumeId, const StreamId& stream, int64_t& begin,
                                            int64_t& end) const {
    CsLocker lock(lock_);
    const Schema* schema = LoadedSchema(volumeId);
    if (schema == nullptr) return 0;
    begin = 0;
    end = 0;
    int64_t b = 0;
    int64_t e = 0;
    // The values go through locals, so whatever a failed call may have written does not reach the
    // caller, who sees zeros.
    if (schema->GetStreamTimeRange(stream, b, e)) {
        begin = b;
        end = e;
    }
    return begin != 0 && end != 0 ? 1 : 0;
}

bool SchemaManager::GetStreamSize(const StreamId& stream, int64_t from, int64_t to, uint64_t& overhead,
                                 uint64_t& data) const {
    CsLocker lock(lock_);
    overhead = 0;
    data = 0;
    int result = 0;
    for (const Schema* schema : mountOrder_) {
        uint64_t o = 0;
        uint64_t d = 0;
        if (!schema->IsLoaded() || !schema->GetStreamSize(stream, from, to, o, d)) continue;
        overhead += o;
        data += d;
        // True as soon as one volume has answered, even if its sizes are zero. This separates a
        // stream without data in the range from one that is unknown.
        result = 1;
    }
    return result;
}

bool SchemaManager::GetFirstBlockId(const Guid& volumeId, const StreamId& stream, BlockId& blockId) const {
    CsLocker lock(lock_);
    const Schema* schema = FindSchema(volumeId);
    return schema == nullptr ? 0 : schema->GetFirstBlockId(stream, blockId);
}

bool SchemaManager::GetLastBlockId(const Guid& volumeId, const StreamId& stream, BlockId& blockId) const {
    CsLocker lock(lock_);
    const Schema* schema = FindSchema(volumeId);
    return schema == nullptr ? 0 : schema->GetLastBlockId(stream, blockId);
}

// Names the volume itself instead of going through current_, so blocks on volumes the stream has
// since moved away from can be changed as well.
bool SchemaManager::SetBlockInfo(const Guid& volumeId, BlockId blockId, const int64_t* begin, const int64_t* end,
                                const uint32_t* valueA, const uint32_t* valueB) {
    CsLocker lock(lock_);
    Schema* schema = FindSchema(volumeId);
    if (schema != nullptr && schema->SetBlockInfo(blockId, begin, end, valueA, valueB)) return 1;
    CVN_LOG(2, L"the block table of volume %s does not take the new times of block %u.", volumeId.ToString(1).c_str(),
            blockId);
    return 0;
}

bool SchemaManager::RemoveRecords(const Guid& volumeId, BlockId blockId, const std::vector<RecordHeader>& records) {
    // Nothing to remove is a success, even for a volume that is not mounted.
    if (records.empty()) return 1;
    CsLocker lock(lock_);
    Schema* schema = FindSchema(volumeId);
    if (schema != nullptr && schema->RemoveRecords(blockId, 0, records)) return 1;
    CVN_LOG(2, L"the block table of volume %s still counts records removed from block %u.",
            volumeId.ToString(1).c_str(), blockId);
    return 0;
}

bool SchemaManager::FreeBlock(const Guid& volumeId, const StreamId& stream, BlockId blockId) {
    CsLocker lock(lock_);
    Schema* schema = FindSchema(volumeId);
    const SchemaEntry* found = schema != nullptr ? schema->FindEntry(blockId) : nullptr;
    // Copied before the block is freed, because `found` points into the table and the entry there
    // changes. Afterwards the pointer is only compared with null, and the listener gets the copy.
    const SchemaEntry before = found != nullptr ? *found : SchemaEntry{};
    if (schema != nullptr && schema->FreeBlock(stream, blockId)) {
        BlockLeavingListener* listener = leavingListener_.load();
        // The listener is told only after the block was really freed, unlike in ReuseOldestBlock,
        // and its last argument is 1 instead of 0. A block that was already free, or had no times
        // at all, held nothing to announce.
        if (listener != nullptr && found != nullptr && !Schema::IsFreeEntry(before) &&
            (before.beginTime != 0 || before.endTime != 0))
            listener->OnBlockLeaving(volumeId, before, 1);
        return 1;
    }
    CVN_LOG(2, L"the block table of volume %s cannot free block %u (StreamId=%s/%d).", volumeId.ToString(1).c_str(),
            blockId, stream.guid.ToString(1).c_str(), static_cast<int>(stream.channel));
    return 0;
}

// Cleared once before the loop; each volume then adds to the same set, so a stream with blocks on
// several volumes appears once.
bool SchemaManager::GetStreams(std::set<StreamId>& out) const {
    CsLocker lock(lock_);
    out.clear();
    for (const Schema* schema : mountOrder_) schema->GetStreams(out);
    return out.empty() ? 0 : 1;
}

bool SchemaManager::GetStreamsOfGuids(const std::set<Guid>& guids, std::set<StreamId>& out) const {
    CsLocker lock(lock_);
    out.clear();
    for (const Schema* schema : mountOrder_) schema->GetStreamsOfGuids(guids, out);
    return out.empty() ? 0 : 1;
}

bool SchemaManager::GetStreamsOfGuid(const Guid& guid, std::set<StreamId>& out) const {
    CsLocker lock(lock_);
    out.clear();
    for (const Schema* schema : mountOrder_) schema->GetStreamsOfGuid(guid, out);
    return out.empty() ? 0 : 1;
}

bool SchemaManager::GetAllLastBlockStreams(std::vector<StreamId>& out) const {
    CsLocker lock(lock_);
    std::set<StreamId> streams;
    // Collected in a set first, as a stream may have a last-block record on more than one volume.
    // The vector then holds each stream once, in the set's order.
    for (const Schema* schema : mountOrder_) schema->GetLastBlockStreams(streams);
    out.assign(streams.begin(), streams.end());
    return out.empty() ? 0 : 1;
}

// ---- reader positions -----------------------------------------------------------------------------

bool SchemaManager::SetReadPosition(uint64_t readerKey, const StreamId& stream, const Guid& volumeId, BlockId blockId) {
    CsLocker lock(lock_);
    // Creates the reader and its stream on first use. A reader has one position per stream, so a
    // later call replaces the earlier one. The volume is not checked, and unloading it does not
    // remove the position.
    ReaderPosition& position = readers_[readerKey][stream];
    position.readerKey = readerKey;
    position.streamId = stream;
    position.volumeId = volumeId;
    position.blockId = blockId;
    return 1;
}

bool SchemaManager::ClearReadPosition(uint64_t readerKey, const StreamId& stream) {
    CsLocker lock(lock_);
    auto reader = readers_.find(readerKey);
    if (reader == readers_.end()) return 0;
    const size_t removed = reader->second.erase(stream);
    // A reader without positions is dropped, so the map does not keep an entry for each reader
    // that was ever active.
    if (reader->second.empty()) readers_.erase(reader);
    return removed != 0 ? 1 : 0;
}

bool SchemaManager::FindReadersOfBlock(const StreamId& stream, const Guid& volumeId, BlockId blockId,
                                      std::vector<uint64_t>& readers) const {
    CsLocker lock(lock_);
    for (const auto& [key, positions] : readers_) {
        auto it = positions.find(stream);
        // All three must agree: block numbers are told apart only together with their volume.
        // Matching keys are appended to whatever `readers` already holds.
        if (it != positions.end() && it->second.volumeId == volumeId && it->second.blockId == blockId)
            readers.push_back(key);
    }
    return readers.empty() ? 0 : 1;
}

// Only a loaded volume is accepted, and after a refusal the former choice still holds. The new
// choice lasts until an allocation moves the stream, it is cleared, or the volume is unloaded.
bool SchemaManager::SetCurrentSchema(const StreamId& stream, const Guid& volumeId) {
    CsLocker lock(lock_);
    Schema* schema = LoadedSchema(volumeId);
    if (schema == nullptr) {
        CVN_LOG(2, L"volume %s is not loaded: it cannot become the current one (StreamId=%s/%d).",
                volumeId.ToString(1).c_str(), stream.guid.ToString(1).c_str(), static_cast<int>(stream.channel));
        return 0;
    }
    current_[stream] = schema;
    return 1;
}

// The volume is chosen anew at the stream's next GetCurrentBlockId or NewAllocBlockId. Until then,
// adding records and closing blocks fail for the stream.
void SchemaManager::ClearCurrentSchema(const StreamId& stream) {
    CsLocker lock(lock_);
    current_.erase(stream);
}

}  // namespace Drovik::Corvane
