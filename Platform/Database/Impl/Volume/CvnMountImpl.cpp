/*
 * Registers recording volumes, formats new ones on a worker thread, unmounts them and scans the
 * fixed drives for volumes that carry a block table of this root. A mount request ends in one of
 * two ways: a volume with a table is adopted at once, a volume without one is queued and
 * FormatNext, on the thread, turns it into a mounted one. mountOrder_ owns the records and
 * mounted_ indexes the same pointers by identifier, while found_ is a separate list filled by the
 * scan; lock_ guards them together with the queue and the writer locks. Each registration gets its
 * own Serial, by which the thread tells a volume it is formatting from the same volume unmounted
 * and mounted again. The observer is called after lock_ has been left. Stop the thread before the
 * records are forgotten, and never while holding lock_.
 */
#include "Platform/Database/Impl/Volume/CvnMountImpl.h"

#include <algorithm>
#include <cwctype>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/File/CvnSchemaFileIo.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Volume/CvnVolumeList.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

constexpr uint64_t kOptionVolumeList = 0x1;  // option bit 0: the volume list file is used

// ---- paths ------------------------------------------------------------------------------------

bool IsSeparator(wchar_t c) { return c == kPathSeparator || c == L'/'; }

// Length of the root part of an absolute path ("/", "X:\", "\\server\share\"), 0 when the path is
// relative (a path on Windows without a drive, or with a drive but no separator after it).
size_t RootLength(const std::wstring& path) {
    // Where the separator is "/", a leading slash is the whole root and the drive and share forms
    // below count as relative.
    if (kPathSeparator == L'/') return !path.empty() && path[0] == L'/' ? 1 : 0;
    if (path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && IsSeparator(path[2])) return 3;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        const size_t server = path.find_first_of(L"\\/", 2);
        // A share path needs a server name and a separator after it: "\\srv" alone is no root.
        if (server == std::wstring::npos || server == 2) return 0;
        const size_t share = path.find_first_of(L"\\/", server + 1);
        if (share == server + 1) return 0;
        // For "\\srv\cam\rec" the separators found are at 5 and 9, so the root is the first 10
        // characters, "\\srv\cam\". Without anything after the share the whole path is the root.
        return share == std::wstring::npos ? path.size() : share + 1;
    }
    return 0;
}

// An absolute path without "." and ".." parts, doubled separators or a trailing separator (a root
// keeps its own), with the platform's separator. False for an empty or relative path.
bool NormalizeVolumePath(const std::wstring& path, std::wstring& out) {
    const size_t rootLength = RootLength(path);
    if (rootLength == 0) return false;
    std::wstring root = path.substr(0, rootLength);
    // Both separators are accepted on input, so the root is rewritten too; otherwise "C:/rec" and
    // "C:\rec" would normalise to different texts.
    for (wchar_t& c : root)
        if (IsSeparator(c)) c = kPathSeparator;
    // "\\server\share\" is kept as "\\server\share"; "/" and "X:\" keep their separator.
    if (root.size() > 3 && root[1] != L':' && IsSeparator(root.back())) root.pop_back();
    // The parts work as a stack on which ".." removes the last one: "C:\a\.\b\..\c\" pushes a and
    // b, drops b, pushes c and comes out as "C:\a\c".
    std::vector<std::wstring> parts;
    size_t pos = rootLength;
    // The loop also runs at pos == size, where substr gives an empty part that is ignored. This
    // covers a bare root and a trailing separator; pos then becomes size + 1 and the loop ends.
    while (pos <= path.size()) {
        size_t end = pos;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        const std::wstring part = path.substr(pos, end - pos);
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();  // ".." of the root is the root
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    out = root;
    for (const std::wstring& part : parts) {
        // A root such as "/" or "C:\" still ends in its separator, while a share root and the
        // parts added so far do not. Without the test "C:\" and "rec" would join with two
        // separators.
        if (!IsSeparator(out.back())) out += kPathSeparator;
        out += part;
    }
    return true;
}

// Paths of the same volume: equal after normalisation, without regard to case.
bool SameVolumePath(const std::wstring& a, const std::wstring& b) {
    std::wstring na, nb;
    // A path that does not normalise is compared as written, so two equal relative paths still
    // match.
    if (!NormalizeVolumePath(a, na)) na = a;
    if (!NormalizeVolumePath(b, nb)) nb = b;
    // The loop below indexes both strings with one counter and relies on equal lengths.
    if (na.size() != nb.size()) return false;
    for (size_t i = 0; i < na.size(); ++i)
        if (std::towlower(na[i]) != std::towlower(nb[i])) return false;
    // Case is ignored on every platform: "/Rec" and "/rec" count as one volume even where the file
    // system keeps them apart.
    return true;
}

// Deletes `volumePath`/Database and nothing else: the target is normalised, so it is always a
// folder named Database directly inside the volume's directory.
bool DeleteDatabaseRoot(const std::wstring& volumePath) {
    std::wstring root, target;
    // Nothing is deleted unless the path could be built and normalised to an absolute one, so an
    // empty or relative volume path ends here.
    if (!BuildDatabaseRoot(volumePath, root) || !NormalizeVolumePath(root, target)) return false;
    // A folder that is already gone counts as deleted, so a repeated delete succeeds.
    if (!FileSys::IsDirectory(target)) return true;
    return FileSys::DeleteDir(target) != 0;
}

// ---- block table headers ------------------------------------------------------------------------

enum class HeaderRead { kNoFile, kUnreadable, kShort, kRead };

// Opens the block table (sharing read and write, existing) with `access` and reads its header.
HeaderRead ReadSchemaHeader(SchemaFileIo& file, const std::wstring& path, uint32_t access, SchemaHeader& header) {
    // A directory bearing the table's name is reported as unreadable, not as missing. With kNoFile
    // the caller would take the volume for a new one and format it.
    if (!FileSys::IsExistFile(path)) return FileSys::IsDirectory(path) ? HeaderRead::kUnreadable : HeaderRead::kNoFile;
    // The file stays open in `file` after a successful read, so the caller can verify the table
    // and rewrite its header through the same object.
    if (!file.Open(path, access, kShareReadWrite, kOpenExisting)) return HeaderRead::kUnreadable;
    if (file.Read(&header, kSchemaHeaderSize) != kSchemaHeaderSize) return HeaderRead::kShort;
    return HeaderRead::kRead;
}

// A header of this root: size 65, the root's storage kind and database number.
bool IsOwnHeader(const SchemaHeader& header, StorageKind kind, uint32_t number) {
    return header.headerSize == kSchemaHeaderSize && header.storageKind == kind && header.databaseNumber == number;
}

uint32_t BlockSizeOfHeader(const SchemaHeader& header) {
    // Any value other than 128 is read as 32 MiB, so callers get one of two sizes and never zero,
    // which keeps the division in CapacityOf defined for adopted volumes.
    return header.blockSizeMiB == 128 ? kBlockSize128MiB : kBlockSize32MiB;
}

// Capacity of a volume: whole blocks (data, index and timeline file) within Size, in data bytes.
uint64_t CapacityOf(const VolumeInfo& volume) {
    const uint64_t m = volume.MaxBlobDataSizeBytes;
    if (m == 0) return 0;
    // Each block costs its data size plus 1/1024 and 1/2048 of it. With m = 33554432 that is
    // 33603584 bytes, so a Size of 1073741824 holds 31 whole blocks and the capacity is 31 *
    // 33554432 = 1040187392.
    const uint32_t blocks = static_cast<uint32_t>(volume.Size / (m + m / 1024 + m / 2048));
    return uint64_t{blocks} * m;
}

// A volume of a list (the mount order, the found volumes) copied out by its place.
int CopyAt(const std::deque<MountedVolume*>& list, uint64_t index, VolumeInfo& out) {
    if (index >= list.size()) return kResultFailed;
    // The assignment copies the VolumeInfo part of the record. The caller gets no pointer into the
    // list, whose records may be deleted as soon as lock_ is released.
    out = *list[static_cast<size_t>(index)];
    return kResultOk;
}

// The capacity of a volume found in a list (null: not there).
int CapacityTo(const MountedVolume* record, uint64_t* out) {
    if (record == nullptr) return kResultFailed;
    *out = CapacityOf(*record);
    return kResultOk;
}

// The request's own checks: a path that normalises, the recording type and size the mode asks
// for, and at least one source. kResultOk with the normalised path in `path`, or the code to answer.
int CheckMountRequest(const VolumeInfo& volume, uint32_t mode, uint64_t minimum, std::wstring& path) {
    if (volume.Path.empty()) return kResultInvalidArgument;
    if (!NormalizeVolumePath(volume.Path, path)) return kResultInvalidArgument;
    if (mode == kDatabaseModePreallocated) {
        // Here a size is mandatory: 0 lies below the minimum and is refused, while the on-demand
        // modes below accept 0 and refuse just a size given too small.
        if (volume.RecType == 0 || volume.Size < minimum) return kResultInvalidArgument;
    } else if (mode == kDatabaseModeOnDemandReserved || mode == kDatabaseModeOnDemand) {
        if (volume.RecType == 0 || (volume.Size != 0 && volume.Size < minimum)) return kResultInvalidArgument;
    }
    // A volume must either take all sources or name at least one; otherwise nothing could be
    // recorded on it.
    if (volume.AllAvs == 0 && volume.AvId.empty()) return kResultInvalidArgument;
    return kResultOk;
}

// Refuses a volume whose block table is there but is not this root's to take over or to format
// away: formatting replaces every file of the database folder, and a table that is not this
// root's may hold recordings that its own root or recovery could still save. No table (kNoFile)
// passes: the volume is new.
int CheckTableForMount(HeaderRead read, const SchemaHeader& header, const std::wstring& path,
                       const std::wstring& schemaPath, StorageKind kind, uint32_t number) {
    // The header holds data from the file only after kRead, so the outcome is tested before any
    // field is looked at.
    if (read == HeaderRead::kUnreadable) {
        CVN_LOG(2, L"refused to mount %s: the block table %s cannot be opened.", path.c_str(), schemaPath.c_str());
        return kResultInvalidArgument;
    }
    // Two kinds of damage are treated alike: a file shorter than the header, and a complete header
    // whose own size field disagrees with the expected size.
    if (read == HeaderRead::kShort || (read == HeaderRead::kRead && header.headerSize != kSchemaHeaderSize)) {
        CVN_LOG(2, L"refused to mount %s: the block table %s has a damaged header.", path.c_str(),
                schemaPath.c_str());
        return kResultInvalidArgument;
    }
    if (read == HeaderRead::kRead && header.storageKind != kind) {
        CVN_LOG(2, L"refused to mount %s: the block table %s is of storage kind %u, not %u.", path.c_str(),
                schemaPath.c_str(), header.storageKind, kind);
        return kResultInvalidArgument;
    }
    if (read == HeaderRead::kRead && header.databaseNumber != number) {
        CVN_LOG(2, L"refused to mount %s: the block table %s belongs to database number %u, not %u.", path.c_str(),
                schemaPath.c_str(), header.databaseNumber, number);
        return kResultInvalidArgument;
    }
    // What passes is either no table at all or one with this root's kind and number. MountVolume
    // relies on this when it treats everything but kRead as a new volume.
    return kResultOk;
}

// Marks the table mounted under `volumeId`: the header rewritten in place, then its digest.
int TakeOverTable(SchemaFileIo& file, SchemaHeader& header, const Guid& volumeId, const std::wstring& schemaPath) {
    // The caller's header is changed as well as the file, because WriteDigest below is handed the
    // same header.
    header.volumeState = kVolumeStateMounted;
    volumeId.ToBytes(header.volumeId);
    // Reading and verifying the table have moved the file position. Without the seek the header
    // would be written over bytes further on.
    if (file.SeekToBegin() != 0 || file.Write(&header, kSchemaHeaderSize) != kSchemaHeaderSize) {
        CVN_LOG(2, L"cannot take over the block table %s.", schemaPath.c_str());
        return kResultWriteFailed;
    }
    // A table cut short has no place for its digest: it is still mounted, and the load or a
    // verification finds it torn.
    if (!WriteDigest(file, header, CreateCrypto(kCryptoDigest)))
        CVN_LOG(2, L"the digest of the block table %s was not written.", schemaPath.c_str());
    return kResultOk;
}

// A volume without a block table: room for its size on the disk, a new identifier unless the
// caller gives one, and a record that waits for formatting.
int NewVolumeRecord(const VolumeInfo& volume, const std::wstring& path, SchemaFileIo& file, Guid& volumeId,
                    MountedVolume*& record) {
    file.Close();
    uint64_t freeBytes = 0;
    if (!FileSys::GetDiskFreeSize(path, freeBytes)) return kResultFailed;
    // Free space is compared with the requested size alone, so a request with size 0 passes on any
    // disk whose free space can be read.
    if (freeBytes < volume.Size) return kResultNoDiskSpace;
    volumeId = volume.VolumeId.IsNull() ? Guid::Generate() : volume.VolumeId;

    record = new (std::nothrow) MountedVolume(volume);
    if (record == nullptr) return kResultNoMemory;
    // A new volume gets 128 MiB blocks whatever the request says; an adopted one takes the size
    // from its table.
    record->MaxBlobDataSizeBytes = kBlockSize128MiB;
    // The flag makes GetVolumeStatus report formatting and keeps the volume out of the saved list
    // until FormatNext clears it.
    record->NeedsFormatting = 1;
    record->State = kVolumeRecordNew;
    return kResultOk;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------------

MountImpl::MountImpl(RootServices* root, ErrorHandler* errorHandler)
    : root_(root),
      errorHandler_(errorHandler),
      mode_(root != nullptr ? root->GetDatabaseMode() : 0),
      kind_(StorageKindOfMode(mode_)),
      number_(root != nullptr ? root->GetDatabaseNumber() : 0) {
    // The allocation may fail and leave null, which is why every later use of foundSchemas_ tests
    // it first.
    foundSchemas_ = new (std::nothrow) SchemaManager(kind_);
    workEvent_.Create(1, 0);
    cancelEvent_.Create(1, 0);
    leftVolumeEvent_.Create(0, 0);
}

MountImpl::~MountImpl() {
    // The thread uses the events, the queue and the records, so it must have ended before any of
    // them is closed or deleted.
    OnStopService();
    workEvent_.Close();
    cancelEvent_.Close();
    {
        CsLocker hold(lock_);
        ForgetMountedLocked();
        ForgetFoundLocked();
    }
    delete foundSchemas_;
    foundSchemas_ = nullptr;
    // The root is told last, when the thread is gone and the records are freed.
    if (root_ != nullptr) root_->OnChildDestroyed(static_cast<Mount*>(this));
}

// observer_ is read without a lock, also on the formatting thread, so set it before the first
// volume is mounted and leave it set while the thread runs.
void MountImpl::SetObserver(MountImplObserver* observer) { observer_ = observer; }

std::wstring MountImpl::GetVolumeListPath() { return VolumeList::DefaultPath(); }

// ---- lookups (lock held) --------------------------------------------------------------------------

MountedVolume* MountImpl::FindMountedLocked(const Guid& volumeId) const {
    auto it = mounted_.find(volumeId);
    return it != mounted_.end() ? it->second : nullptr;
}

MountedVolume* MountImpl::FindFoundLocked(const Guid& volumeId) const {
    // The scan does not remove duplicates: two directories whose tables carry the same identifier
    // both stay in found_, and the first one scanned is the answer.
    for (MountedVolume* record : found_)
        if (record->VolumeId == volumeId) return record;
    return nullptr;
}

bool MountImpl::IsPathMountedLocked(const std::wstring& path) const {
    // The paths are compared normalised, so mounting "C:\rec\" is noticed as a second mount of
    // "c:\REC".
    for (const MountedVolume* record : mountOrder_)
        if (SameVolumePath(record->Path, path)) return true;
    return false;
}

void MountImpl::ForgetMountedLocked() {
    // The records are deleted through mountOrder_ alone, since mounted_ points to the same
    // objects. Stop the formatting thread before calling this, as the destructor, LoadVolumeList
    // and OnCloseService do.
    for (MountedVolume* record : mountOrder_) delete record;
    mountOrder_.clear();
    mounted_.clear();
    formatQueue_.clear();
    writerLocks_.clear();
}

void MountImpl::ForgetFoundLocked() {
    for (MountedVolume* record : found_) delete record;
    found_.clear();
    // The loaded block tables go together with the records, so that a usage query cannot be
    // answered from a volume of an earlier scan.
    if (foundSchemas_ != nullptr) foundSchemas_->Clear();
}

bool MountImpl::IsVolumeMounted(const Guid& volumeId) {
    CsLocker hold(lock_);
    return FindMountedLocked(volumeId) != nullptr ? 1 : 0;
}

// ---- MountVolume ----------------------------------------------------------------------------------

int MountImpl::MountVolume(VolumeInfo& volume) {
    // The request is checked without the lock, the volume is registered under lock_, and the slow
    // remainder (loading the table or formatting) happens after the lock is left. On success the
    // volume is registered, but a new one is still waiting to be formatted.
    const FileEnvScope fileEnv(FileEnvOf(root_));
    std::wstring path;
    if (const int refused = CheckMountRequest(volume, mode_, GetMinVolumeSize(), path); refused != kResultOk)
        return refused;

    Guid volumeId;
    bool existing = false;
    {
        CsLocker hold(lock_);
        // Path and identifier are checked separately: the same directory could be asked for under
        // another identifier, and a mounted identifier for another directory.
        if (IsPathMountedLocked(path)) return kResultAlreadyMounted;
        if (!volume.VolumeId.IsNull() && FindMountedLocked(volume.VolumeId) != nullptr) return kResultAlreadyMounted;
        // The volume's own directory must exist already; just the database folders inside it are
        // created here.
        if (!FileSys::IsDirectory(path)) return kResultInvalidArgument;

        std::wstring schemaPath;
        if (!BuildSchemaPath(kind_, path, schemaPath)) return kResultInvalidArgument;
        SchemaFileIo file;
        SchemaHeader header;
        // A read-only root never writes into the store: a recorder beside it may be saving the
        // same table, and a header rewritten under it would tear the table or its digest.
        const bool readOnly = IsReadOnlyMode(mode_);
        const HeaderRead read = ReadSchemaHeader(file, schemaPath, readOnly ? kAccessRead : kAccessReadWrite, header);
        if (const int refused = CheckTableForMount(read, header, path, schemaPath, kind_, number_); refused != kResultOk)
            return refused;

        MountedVolume* record = nullptr;
        existing = read == HeaderRead::kRead;
        // One writer per volume: its lock comes before anything is written.
        std::unique_ptr<Drovik::FileLock> writerLock;
        if (existing) {
            // The table exists and so do its folders, hence no folder is made. A volume held by
            // another root is refused here, before AdoptTableLocked writes its header.
            if (const int locked = TakeWriterLockLocked(path, false, writerLock); locked != kResultOk) return locked;
        }
        const int made = existing ? AdoptTableLocked(volume, file, header, schemaPath, volumeId, record)
                                  : NewVolumeRecord(volume, path, file, volumeId, record);
        if (made != kResultOk) return made;
        if (!existing) {
            // A new volume takes its lock after NewVolumeRecord, since this creates folders: a
            // request refused for lack of space leaves nothing on the disk. The record is in no
            // list yet and must be deleted here on failure.
            if (const int locked = TakeWriterLockLocked(path, true, writerLock); locked != kResultOk) {
                delete record;
                return locked;
            }
        }
        // EnterMountedLocked takes ownership of the record and deletes it when it fails, so it
        // must not be deleted again here.
        if (const int entered = EnterMountedLocked(record, volumeId, path, existing); entered != kResultOk)
            return entered;
        // The pointer is null for a read-only root, which therefore has no entry in writerLocks_.
        if (writerLock) writerLocks_[volumeId] = std::move(writerLock);
    }
    // The identifier may have come from the table or been generated, so it is handed back; the
    // caller needs it to ask for the status or to unmount.
    volume.VolumeId = volumeId;

    if (existing) {
        // The root checks the volume's files (rebuilding them when a crash tore them) and loads its
        // block table; a volume it cannot use is not mounted.
        if (const int loaded = observer_ != nullptr ? observer_->OnVolumeMounted(volumeId, 0) : kResultOk;
            loaded != kResultOk) {
            DropVolume(volumeId);
            return loaded;
        }
        // An adopted volume enters the saved list here. A new one is saved by FormatNext once it
        // is formatted.
        SaveVolumeList();
        return kResultOk;
    }
    EnsureThread();
    // The signal follows EnsureThread because OnStartService creates workEvent_ again; a signal
    // given before that could be lost. The queue entry is already in place, so the woken thread
    // finds it.
    workEvent_.Set();
    return kResultOk;
}

int MountImpl::AdoptTableLocked(const VolumeInfo& volume, SchemaFileIo& file, SchemaHeader& header,
                                const std::wstring& schemaPath, Guid& volumeId, MountedVolume*& record) {
    // The table keeps its identifier unless the caller gives one; the null identifier is never
    // stored.
    volumeId = volume.VolumeId;
    if (volumeId.IsNull()) volumeId = Guid::FromBytes(header.volumeId);
    if (volumeId.IsNull()) volumeId = Guid::Generate();
    // MountVolume could check just an identifier given by the caller. One read from the table may
    // belong to a mounted volume too, for example when a volume's folder was copied to another
    // directory.
    if (FindMountedLocked(volumeId) != nullptr) return kResultAlreadyMounted;

    // A table whose digest does not match its entries (a save cut off by a crash) is not taken over:
    // a digest written over it would make it look sound. The root rebuilds it before it is used.
    if (!IsReadOnlyMode(mode_)) {
        if (!VerifyDigest(file, header, CreateCrypto(kCryptoDigest))) {
            // A mismatch does not refuse the mount: the header stays as it was, a record is still
            // made, and the result of OnVolumeMounted decides whether the volume remains.
            CVN_LOG(3, L"the block table %s is not taken over: its digest does not match.", schemaPath.c_str());
        } else if (const int taken = TakeOverTable(file, header, volumeId, schemaPath); taken != kResultOk) {
            return taken;
        }
    }
    file.Close();

    record = new (std::nothrow) MountedVolume(volume);
    if (record == nullptr) return kResultNoMemory;
    // The record starts as a copy of the request, but size and block size come from the table,
    // since they describe the blocks already on the disk. A request with size 0 thus ends up with
    // the table's size.
    record->Size = header.volumeSize;
    record->MaxBlobDataSizeBytes = BlockSizeOfHeader(header);
    record->NeedsFormatting = 0;
    record->State = kVolumeRecordMounted;
    return kResultOk;
}

int MountImpl::EnterMountedLocked(MountedVolume* record, const Guid& volumeId, const std::wstring& path,
                                  bool existing) {
    record->VolumeId = volumeId;
    record->Path = path;
    record->Progress = 0;
    // The number belongs to this registration, not to the identifier: a volume unmounted and
    // mounted again under the same identifier gets a new one, and work still under way for the old
    // one no longer matches.
    record->Serial = nextSerial_++;
    try {
        if (!existing) formatQueue_.push_back(volumeId);
        mountOrder_.push_back(record);
        mounted_[volumeId] = record;
    } catch (const std::bad_alloc&) {
        // Any of the three insertions may have thrown. Comparing the last elements with this
        // volume shows which ones had succeeded, and those are undone; the map comes last and
        // needs no undoing.
        if (!existing && !formatQueue_.empty() && formatQueue_.back() == volumeId) formatQueue_.pop_back();
        if (!mountOrder_.empty() && mountOrder_.back() == record) mountOrder_.pop_back();
        delete record;
        return kResultNoMemory;
    }
    return kResultOk;
}

// ---- UnmountVolume --------------------------------------------------------------------------------

int MountImpl::UnmountVolume(const Guid& volumeId, uint32_t keepData) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    MountedVolume* record = nullptr;
    bool formatting = false;
    {
        CsLocker hold(lock_);
        auto it = mounted_.find(volumeId);
        // An unknown identifier answers kResultFailed and changes nothing.
        if (it == mounted_.end()) return kResultFailed;
        record = it->second;
        // The record leaves both containers first, so queries and the thread no longer find it
        // while its files are dealt with. From here on this method owns it and deletes it at the
        // end.
        mounted_.erase(it);
        mountOrder_.erase(std::remove(mountOrder_.begin(), mountOrder_.end(), record), mountOrder_.end());
        // Serial 0 means that nothing is being formatted. Otherwise the formatting is cancelled
        // just when it is for this very registration, so unmounting one volume does not stop the
        // work on another.
        if (formattingSerial_ != 0 && formattingSerial_ == record->Serial) {
            cancelEvent_.Set();
            formatting = true;
        }
        formatQueue_.erase(std::remove(formatQueue_.begin(), formatQueue_.end(), volumeId), formatQueue_.end());
    }

    // The observer hears of the unmount before the header is rewritten or the folder deleted,
    // while the volume's files are still there.
    if (observer_ != nullptr) observer_->OnVolumeUnmounting(volumeId);
    // The thread gives the volume up at its next check; its files are touched only after that.
    if (formatting) WaitUntilNotFormatting(record->Serial);

    // A read-only root never writes into the store, nor deletes it: its unmount only forgets it.
    const bool writable = !IsReadOnlyMode(mode_);
    if (writable && keepData == 0) {
        ReleaseWriterLock(volumeId);  // the lock file goes with the folder
        // A failed delete is logged but the unmount still succeeds, since the volume is already
        // gone from the lists.
        if (!DeleteDatabaseRoot(record->Path)) CVN_LOG(2, L"cannot delete the database of %s.", record->Path.c_str());
    } else if (writable) {
        MarkUnmountedKept(record->Path);
    }
    // This serves the kept and the read-only case; after the deleting branch it finds no entry and
    // does nothing.
    ReleaseWriterLock(volumeId);
    delete record;
    SaveVolumeList();
    return kResultOk;
}

void MountImpl::MarkUnmountedKept(const std::wstring& path) {
    std::wstring schemaPath;
    if (!BuildSchemaPath(kind_, path, schemaPath)) return;
    SchemaFileIo file;
    SchemaHeader header;
    // Here a table that is missing, unreadable or short is left alone without a message.
    if (ReadSchemaHeader(file, schemaPath, kAccessReadWrite, header) != HeaderRead::kRead) return;
    if (!IsOwnHeader(header, kind_, number_)) return;
    // This state keeps AcceptListedVolumeLocked from mounting the volume again from a list, while
    // a drive scan still finds it.
    header.volumeState = kVolumeStateUnmountedKept;
    if (file.SeekToBegin() != 0 || file.Write(&header, kSchemaHeaderSize) != kSchemaHeaderSize) {
        CVN_LOG(2, L"cannot mark the block table %s as unmounted.", schemaPath.c_str());
        return;
    }
    // The header has changed, so its digest is written after it, and the flush asks for both to
    // reach the disk before the writer lock is given up.
    if (!WriteDigest(file, header, CreateCrypto(kCryptoDigest)) || !file.Flush())
        CVN_LOG(2, L"cannot mark the block table %s as unmounted.", schemaPath.c_str());
    file.Close();
}

void MountImpl::WaitUntilNotFormatting(uint64_t serial) {
    for (;;) {
        {
            CsLocker hold(lock_);
            // The serial read under lock_ decides, not the event. The event merely shortens the
            // wait: if another waiter consumed the signal, this one looks again after kPollMs.
            if (formattingSerial_ != serial) return;
        }
        leftVolumeEvent_.Wait(kPollMs);
    }
}

bool MountImpl::HoldRootMount(RootServices* root, Drovik::Cs& lock, MountImpl*& held) {
    {
        // `held` is filled once and later calls return here. The lock guards the pointer alone and
        // is not held across QueryInterface.
        CsLocker hold(lock);
        if (held != nullptr) return true;
    }
    if (root == nullptr) return false;
    Unknown* object = nullptr;
    if (root->QueryInterface(IID_Mount, object) != kResultOk || object == nullptr) return false;
    MountImpl* mount = dynamic_cast<MountImpl*>(object);
    if (mount == nullptr) {
        // QueryInterface has given a reference, which must be returned when the object is not a
        // MountImpl.
        object->Release();
        return false;
    }
    // Two callers at once: the first reference stays, the second goes.
    {
        CsLocker hold(lock);
        // After the swap `mount` is null for the caller that filled `held`, so the release below
        // runs just for the one that came second. The reference kept in `held` is the holder's to
        // release.
        if (held == nullptr) std::swap(held, mount);
    }
    if (mount != nullptr) mount->Release();
    return true;
}

// ---- queries --------------------------------------------------------------------------------------

uint64_t MountImpl::GetVolumeCount() {
    CsLocker hold(lock_);
    return mountOrder_.size();
}

int MountImpl::GetVolume(const Guid& volumeId, VolumeInfo& out) {
    CsLocker hold(lock_);
    const MountedVolume* record = FindMountedLocked(volumeId);
    if (record == nullptr) return kResultFailed;
    out = *record;
    return kResultOk;
}

int MountImpl::GetVolumeAt(uint64_t index, VolumeInfo& out) {
    CsLocker hold(lock_);
    // Places follow the order of mounting and shift when an earlier volume is unmounted, so an
    // index from GetVolumeCount may have become too large; CopyAt then answers kResultFailed.
    return CopyAt(mountOrder_, index, out);
}

int MountImpl::GetVolumeCapacity(const Guid& volumeId, uint64_t* out) {
    if (out == nullptr) return kResultFailed;
    CsLocker hold(lock_);
    return CapacityTo(FindMountedLocked(volumeId), out);
}

int MountImpl::GetVolumeUsage(const Guid& volumeId, uint64_t* out) {
    if (out == nullptr || !IsVolumeMounted(volumeId)) return kResultFailed;
    *out = 0;
    SchemaManager* schemas = root_ != nullptr ? root_->GetSchemaManager() : nullptr;
    // The manager is asked without lock_ held and its result is not looked at: *out stays 0 when
    // it supplies no value or when there is no manager.
    if (schemas != nullptr) schemas->GetUsedBytes(volumeId, *out);
    return kResultOk;
}

uint64_t MountImpl::GetMinVolumeSize() {
    switch (mode_) {
        case kDatabaseModePreallocated:
        case kDatabaseModePreallocatedReserved:
            return kMinVolumeSizePreallocated;
        case kDatabaseModeOnDemandReserved:
        case kDatabaseModeOnDemand:
            return kMinVolumeSizeOnDemand;
        default:
            return 0;
    }
}

uint32_t MountImpl::IsVolumeFormatting(const Guid& volumeId) {
    CsLocker hold(lock_);
    const MountedVolume* record = FindMountedLocked(volumeId);
    // The flag is set from registration on, so a volume still waiting in the queue is reported as
    // formatting too. An unknown volume answers 0.
    return record != nullptr ? record->NeedsFormatting : 0;
}

int MountImpl::GetVolumeStatus(const Guid& volumeId, uint16_t* status, uint32_t* progress) {
    CsLocker hold(lock_);
    const MountedVolume* record = FindMountedLocked(volumeId);
    if (record == nullptr) return kResultFailed;
    uint16_t value = kVolumeStatusNone;
    bool withProgress = false;
    switch (record->State) {
        case kVolumeRecordNew:
        case kVolumeRecordMounted:
            // The flag outranks the state. A new volume 40 percent done answers
            // kVolumeStatusFormatting with progress 40; once FormatNext clears the flag the answer
            // is kVolumeStatusMounted.
            if (record->NeedsFormatting != 0) {
                value = kVolumeStatusFormatting;
                withProgress = true;
            } else {
                value = record->State == kVolumeRecordMounted ? kVolumeStatusMounted : kVolumeStatusNone;
            }
            break;
        case kVolumeRecordFound:
            value = kVolumeStatusFound;
            break;
        case kVolumeRecordUnmountedKept:
            value = kVolumeStatusUnmountedKept;
            break;
        default:
            break;
    }
    if (status != nullptr) *status = value;
    // *progress is written just while formatting and otherwise keeps the caller's value, so the
    // caller should set it beforehand.
    if (withProgress && progress != nullptr) *progress = record->Progress;
    return kResultOk;
}

uint64_t MountImpl::GetFoundVolumeCount() {
    CsLocker hold(lock_);
    return found_.size();
}

int MountImpl::FindFoundVolume(const std::wstring& path, VolumeInfo& out) {
    CsLocker hold(lock_);
    for (const MountedVolume* record : found_) {
        // The text must match exactly, case included, unlike the comparison for mounted paths;
        // pass the path as the scan reported it.
        if (record->Path == path) {
            out = *record;
            return kResultOk;
        }
    }
    return kResultNotSupported;
}

int MountImpl::GetFoundVolumeAt(uint64_t index, VolumeInfo& out) {
    CsLocker hold(lock_);
    return CopyAt(found_, index, out);
}

int MountImpl::GetFoundVolumeCapacity(const Guid& volumeId, uint64_t* out) {
    if (out == nullptr) return kResultFailed;
    CsLocker hold(lock_);
    return CapacityTo(FindFoundLocked(volumeId), out);
}

int MountImpl::GetFoundVolumeUsage(const Guid& volumeId, uint64_t* out) {
    if (out == nullptr) return kResultFailed;
    CsLocker hold(lock_);
    if (FindFoundLocked(volumeId) == nullptr) return kResultFailed;
    *out = 0;
    // Usage of a found volume comes from the tables the scan loaded, so it shows the state at the
    // time of the last scan.
    if (foundSchemas_ != nullptr) foundSchemas_->GetUsedBytes(volumeId, *out);
    return kResultOk;
}

int MountImpl::DeleteFoundVolume(const Guid& volumeId) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    // The scan also lists volumes that are mounted, so a found volume may be in use; its database
    // must not be deleted then.
    if (IsVolumeMounted(volumeId)) return kResultNotSupported;
    CsLocker hold(lock_);
    auto it = std::find_if(found_.begin(), found_.end(),
                           [&](const MountedVolume* record) { return record->VolumeId == volumeId; });
    // An identifier that is not in the list counts as already deleted.
    if (it == found_.end()) return kResultOk;
    MountedVolume* record = *it;
    // The scan may have seen the directory before it was mounted under another identifier.
    if (IsPathMountedLocked(record->Path)) return kResultNotSupported;
    found_.erase(it);
    if (foundSchemas_ != nullptr) foundSchemas_->DiscardSchema(volumeId);  // its folder goes next
    // When the delete fails the volume has still left found_, and it shows up again only after
    // another scan that can read its table.
    if (!DeleteDatabaseRoot(record->Path)) CVN_LOG(2, L"cannot delete the database of %s.", record->Path.c_str());
    delete record;
    return kResultOk;
}

int MountImpl::Reserved21() { return kResultNotImplemented; }

int MountImpl::RescanDrives() {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    ScanDrives();
    return kResultOk;
}

// ---- drive scan -------------------------------------------------------------------------------------

void MountImpl::ScanDrives() {
    {
        CsLocker hold(lock_);
        // The list is rebuilt from nothing, and lock_ is not held for the whole scan, so a query
        // made meanwhile sees a partial list.
        ForgetFoundLocked();
    }
    for (const std::wstring& drive : GetFixedDriveRoots()) {
        // The drive itself and the entries directly inside it are probed, nothing deeper: "D:\"
        // and "D:\cam" can be found, "D:\cam\a" cannot.
        ProbeFoundVolume(drive);
        FileFind find;
        for (int more = find.FindFirst(drive, L"*"); more; more = find.FindNext())
            ProbeFoundVolume(JoinPath(drive, find.GetFileName()));
    }
}

void MountImpl::ProbeFoundVolume(const std::wstring& path) {
    if (!FileSys::IsDirectory(path)) return;
    std::wstring schemaPath;
    if (!BuildSchemaPath(kind_, path, schemaPath)) return;
    SchemaHeader header;
    {
        SchemaFileIo file;
        // A directory without a readable table is simply no volume. Read access is enough, as the
        // scan changes nothing on the disk.
        if (ReadSchemaHeader(file, schemaPath, kAccessRead, header) != HeaderRead::kRead) return;
    }
    if (!IsOwnHeader(header, kind_, number_)) return;

    MountedVolume* record = new (std::nothrow) MountedVolume;
    if (record == nullptr) return;
    record->VolumeId = Guid::FromBytes(header.volumeId);
    record->Size = header.volumeSize;
    record->RecType = header.recordType;
    record->Path = path;
    record->MaxBlobDataSizeBytes = BlockSizeOfHeader(header);
    record->NeedsFormatting = 0;
    record->State = kVolumeRecordFound;

    // The file work above ran without lock_; it is taken for the insertion and for loading the
    // block table, which must agree with found_.
    CsLocker hold(lock_);
    try {
        found_.push_back(record);
    } catch (const std::bad_alloc&) {
        delete record;
        return;
    }
    record->Serial = nextSerial_++;
    if (foundSchemas_ != nullptr) foundSchemas_->LoadSchema(*record);
}

// ---- volume list file ---------------------------------------------------------------------------

bool MountImpl::LoadVolumeList() {
    // The found volumes are refreshed even when the list option is off.
    ScanDrives();
    const uint64_t options = root_ != nullptr ? root_->GetOptions() : 0;
    if ((options & kOptionVolumeList) == 0) return 1;

    // The thread is stopped before lock_ is taken, because it needs lock_ to finish, and before
    // the records and the queue it works from are forgotten.
    OnStopService();
    {
        CsLocker hold(lock_);
        ForgetMountedLocked();
        std::vector<VolumeInfo> listed;
        if (!VolumeList::Read(GetVolumeListPath(), listed)) {
            CVN_LOG(2, L"cannot use the volume list %s: no volume is mounted from it.", GetVolumeListPath().c_str());
            // At this point the earlier records are already gone, so a list that cannot be read
            // leaves no volume mounted and OnVolumesLoaded is not called.
            return 0;
        }
        // Each entry is judged by itself: one that is refused is skipped and the following ones
        // can still be mounted.
        for (const VolumeInfo& volume : listed) AcceptListedVolumeLocked(volume);
    }
    if (observer_ != nullptr) observer_->OnVolumesLoaded();
    return 1;
}

// A listed volume is mounted again only when its block table confirms it. The list's own values
// (size, record type, sources, block size) describe an accepted volume; a block size that does
// not match the table's would make the writer misjudge every block.
void MountImpl::AcceptListedVolumeLocked(const VolumeInfo& listed) {
    std::wstring path;
    if (listed.VolumeId.IsNull() || !NormalizeVolumePath(listed.Path, path)) return;
    // Entries accepted earlier are already registered, so a second entry with the same identifier
    // or path is ignored.
    if (FindMountedLocked(listed.VolumeId) != nullptr || IsPathMountedLocked(path)) return;
    std::wstring schemaPath;
    if (!BuildSchemaPath(kind_, path, schemaPath)) return;
    SchemaHeader header;
    {
        SchemaFileIo file;
        if (ReadSchemaHeader(file, schemaPath, kAccessRead, header) != HeaderRead::kRead) return;
    }
    // The state leaves out volumes that were unmounted with their data kept, and the identifier
    // leaves out a directory that now holds another volume's table.
    if (!IsOwnHeader(header, kind_, number_) || header.volumeState != kVolumeStateMounted ||
        Guid::FromBytes(header.volumeId) != listed.VolumeId || listed.MaxBlobDataSizeBytes != BlockSizeOfHeader(header))
        return;

    std::unique_ptr<Drovik::FileLock> writerLock;
    // A volume that another root is writing to is skipped; the remaining entries are still tried.
    if (TakeWriterLockLocked(path, false, writerLock) != kResultOk) return;
    MountedVolume* record = new (std::nothrow) MountedVolume(listed);
    if (record == nullptr) return;
    record->Path = path;
    record->NeedsFormatting = 0;
    record->Progress = 0;
    record->State = header.volumeState;
    record->Serial = nextSerial_++;
    try {
        mountOrder_.push_back(record);
        mounted_[record->VolumeId] = record;
        if (writerLock) writerLocks_[record->VolumeId] = std::move(writerLock);
    } catch (const std::bad_alloc&) {
        if (!mountOrder_.empty() && mountOrder_.back() == record) mountOrder_.pop_back();
        // The map entry is erased before the record is deleted, because its key is read from the
        // record.
        mounted_.erase(record->VolumeId);
        delete record;
    }
}

bool MountImpl::SaveVolumeList() {
    // The options are asked of the root before lock_ is taken; FormatNext does the same before it
    // calls SaveVolumeListLocked.
    const uint64_t options = root_ != nullptr ? root_->GetOptions() : 0;
    CsLocker hold(lock_);
    return SaveVolumeListLocked(options);
}

bool MountImpl::SaveVolumeListLocked(uint64_t options) {
    // When there is nothing to save, because the option is off or the root is read-only, the
    // answer is success.
    if ((options & kOptionVolumeList) == 0 || IsReadOnlyMode(mode_)) return 1;
    std::vector<const VolumeInfo*> volumes;
    // A volume still waiting for its formatting is left out, since a list entry is accepted only
    // when a block table confirms it.
    for (const MountedVolume* record : mountOrder_)
        if (record->NeedsFormatting == 0) volumes.push_back(record);
    if (VolumeList::Write(GetVolumeListPath(), volumes)) return 1;
    CVN_LOG(2, L"cannot save the volume list %s.", GetVolumeListPath().c_str());
    return 0;
}

// ---- formatting thread -----------------------------------------------------------------------------

int MountImpl::OnStartService() {
    workEvent_.Create(1, 0);
    cancelEvent_.Create(1, 0);
    // The result is 0 for a started thread and 1 for a failure, the opposite of StartThread's own
    // answer; EnsureThread tests for 0.
    return StartThread(1) ? 0 : 1;
}

void MountImpl::OnStopService() {
    // The cancel event is set first so that a running format gives up soon. The wait has no time
    // limit and the thread takes lock_ on its way out, so a caller holding lock_ would block for
    // good.
    cancelEvent_.Set();
    StopThread(kInfinite, 1);
}

void MountImpl::OnCloseService() {
    // The thread must be gone before the events it waits on are closed.
    OnStopService();
    workEvent_.Close();
    cancelEvent_.Close();
    CsLocker hold(lock_);
    ForgetMountedLocked();
    ForgetFoundLocked();
}

void MountImpl::EnsureThread() {
    // A separate lock makes two mounts at the same moment start one thread between them, and lock_
    // stays free for the thread meanwhile.
    CsLocker hold(startLock_);
    if (IsThreadRunning()) return;
    if (OnStartService() == 0) OnResumeService();
}

int MountImpl::OnThreadEntry() {
    CVN_LOG(4, L"Start Mount Thread.");
    while (!IsStopThread(0)) {
        // The wait is limited to kPollMs so that a stop request is noticed without work. Each turn
        // handles one queue entry; workEvent_ stays set until FormatNext finds the queue empty, so
        // further entries follow at once.
        if (workEvent_.Wait(kPollMs)) FormatNext();
    }
    CVN_LOG(4, L"End Mount Thread.");
    return 0;
}

void MountImpl::FormatNext() {
    // Formatting works on a copy: lock_ is free during the long disk work, and an unmount may take
    // the record out of the lists meanwhile.
    MountedVolume copy;
    {
        CsLocker hold(lock_);
        if (formatQueue_.empty()) {
            // The reset happens under lock_ with the queue seen empty. MountVolume queues under
            // the same lock and signals afterwards, so a volume added later sets the event again
            // and is not missed.
            workEvent_.Reset();
            return;
        }
        const MountedVolume* record = FindMountedLocked(formatQueue_.front());
        // A queue entry whose volume is no longer registered is dropped; the next one is taken at
        // the next turn.
        if (record == nullptr) {
            formatQueue_.pop_front();
            return;
        }
        copy = *record;
        // From here an unmount of this volume knows that it must cancel and wait. The entry stays
        // at the front of the queue until the work is done, which IsFormatCancelled relies on.
        formattingSerial_ = record->Serial;
        formattingId_ = record->VolumeId;
    }

    bool finished = true;
    // For a read-only root nothing is written; the volume just passes through to the mounted state
    // below.
    if (!IsReadOnlyMode(mode_)) {
        VolumeFormatter formatter(mode_, kind_, number_, *this);
        finished = formatter.Format(copy) == VolumeFormatter::Result::kFinished;
        CsLocker hold(lock_);
        // The timings are kept for a format that did not finish as well.
        lastTimings_ = formatter.GetTimings();
    }
    // An unmount may have come after the formatter's own last check, so the request is tested once
    // more before the volume is declared mounted.
    if (finished && IsFormatCancelled()) finished = false;
    if (!finished) {
        // The queue is not touched: an unmount has already removed its entry, while a volume still
        // at the front is tried again at a later turn.
        LeaveCurrentVolume();
        return;
    }

    copy.Progress = 100;
    const uint64_t options = root_ != nullptr ? root_->GetOptions() : 0;
    bool mounted = false;
    {
        CsLocker hold(lock_);
        MountedVolume* record = FindMountedLocked(copy.VolumeId);
        // The lock was free since the check, so the registration is confirmed again. If the volume
        // was unmounted and mounted anew, say with serial 8 in place of 7, the identifier matches
        // but the serial does not, and this result is not credited to it.
        if (!formatQueue_.empty() && formatQueue_.front() == copy.VolumeId && record != nullptr &&
            record->Serial == copy.Serial) {
            formatQueue_.pop_front();
            record->NeedsFormatting = 0;
            record->Progress = copy.Progress;
            record->State = kVolumeRecordMounted;
            SaveVolumeListLocked(options);
            mounted = true;
        } else if (!IsReadOnlyMode(mode_) && !IsPathMountedLocked(copy.Path)) {
            // Unmounted in the moment after the last check: nobody owns what was just made.
            std::wstring folder;
            // The folder goes only when no volume is mounted on the path; otherwise it belongs to
            // the newer registration.
            if (BuildDatabaseFolder(kind_, copy.Path, folder)) FileSys::DeleteDir(folder);
        }
        // The request is cleared together with the serial under one lock, so a cancel meant for
        // this volume does not carry over to the next.
        cancelEvent_.Reset();
        formattingSerial_ = 0;
        formattingId_.Clear();
    }
    // The event is set after formattingSerial_ has become 0, so a waiting unmount that wakes up
    // finds the volume free.
    leftVolumeEvent_.Set();
    if (mounted && observer_ != nullptr) {
        // The second argument is 1 for a volume just formatted, where MountVolume passes 0 for an
        // adopted one. The call comes after lock_ is left.
        if (const int loaded = observer_->OnVolumeMounted(copy.VolumeId, 1); loaded != kResultOk) {
            CVN_LOG(2, L"the volume %s was formatted but its block table does not load (%d): it is not mounted.",
                    copy.Path.c_str(), loaded);
            CVN_REPORT_ERROR(errorHandler_, static_cast<uint32_t>(loaded), 0);
            DropVolume(copy.VolumeId);
        }
    }
}

int MountImpl::TakeWriterLockLocked(const std::wstring& path, bool makeFolders, std::unique_ptr<Drovik::FileLock>& out) {
    out.reset();
    // A read-only root needs no lock: success with `out` empty.
    if (IsReadOnlyMode(mode_)) return kResultOk;
    std::wstring root, folder, lockPath;
    if (!BuildDatabaseRoot(path, root) || !BuildDatabaseFolder(kind_, path, folder) ||
        !BuildWriterLockPath(kind_, path, lockPath))
        return kResultInvalidArgument;
    if (makeFolders) {
        // The outer folder comes first because the second one lies inside it. A folder that could
        // not be made shows up below, when the lock file cannot be made.
        for (const std::wstring* level : {&root, &folder})
            if (!FileSys::IsDirectory(*level)) FileSys::CreateDir(*level);
    }
    auto lock = std::make_unique<Drovik::FileLock>();
    uint64_t holder = 0;
    switch (lock->Take(lockPath, holder)) {
        case Drovik::FileLock::Result::kTaken:
            out = std::move(lock);
            return kResultOk;
        case Drovik::FileLock::Result::kHeld:
            CVN_LOG(2, L"refused to mount %s for writing: it is in use by another root (process %llu holds %s).",
                    path.c_str(), static_cast<unsigned long long>(holder), lockPath.c_str());
            // A lock held by another root has its own result code, apart from kResultOpenFailed
            // for a lock file that cannot be made, so a caller can tell the two cases.
            return kResultVolumeInUse;
        case Drovik::FileLock::Result::kFailed:
            break;
    }
    CVN_LOG(2, L"refused to mount %s for writing: its writer's lock %s cannot be made.", path.c_str(), lockPath.c_str());
    return kResultOpenFailed;
}

void MountImpl::ReleaseWriterLock(const Guid& volumeId) {
    std::unique_ptr<Drovik::FileLock> lock;
    {
        CsLocker hold(lock_);
        auto it = writerLocks_.find(volumeId);
        if (it == writerLocks_.end()) return;
        // The lock object is moved out under lock_ and destroyed when the method returns, after
        // lock_ is free. Calling this for a volume without an entry does nothing.
        lock = std::move(it->second);
        writerLocks_.erase(it);
    }
}

void MountImpl::DropVolume(const Guid& volumeId) {
    // Takes a volume back out that was registered but whose table the root could not load. Unlike
    // UnmountVolume it neither calls the observer nor touches the header or the database folder.
    ReleaseWriterLock(volumeId);
    {
        CsLocker hold(lock_);
        auto it = mounted_.find(volumeId);
        if (it == mounted_.end()) return;
        MountedVolume* record = it->second;
        mounted_.erase(it);
        mountOrder_.erase(std::remove(mountOrder_.begin(), mountOrder_.end(), record), mountOrder_.end());
        formatQueue_.erase(std::remove(formatQueue_.begin(), formatQueue_.end(), volumeId), formatQueue_.end());
        delete record;
    }
    // The volume list is left as it is: a listed volume the root could not use this time is
    // tried again at the next start.
}

void MountImpl::LeaveCurrentVolume() {
    {
        CsLocker hold(lock_);
        // As at the end of a finished format, the cancel request and the serial are cleared
        // together before the event lets a waiting unmount go on.
        cancelEvent_.Reset();
        formattingSerial_ = 0;
        formattingId_.Clear();
    }
    leftVolumeEvent_.Set();
}

bool MountImpl::IsFormatCancelled() {
    // A stop of the thread cancels whatever is being formatted, even a volume that is still
    // registered.
    if (IsStopThread(0)) return true;
    // The event is polled without waiting, so the usual case of no request costs no lock.
    if (!cancelEvent_.Wait(0)) return false;
    CsLocker hold(lock_);
    const MountedVolume* record = FindMountedLocked(formattingId_);
    // All three must hold for the work to go on. An unmount removes the record and the queue
    // entry, and a new mount under the same identifier has another serial, so either of them ends
    // this format.
    if (record != nullptr && record->Serial == formattingSerial_ && !formatQueue_.empty() &&
        formatQueue_.front() == formattingId_) {
        // Still registered and still first in the queue: the request was not meant for it.
        cancelEvent_.Reset();
        return false;
    }
    return true;
}

void MountImpl::OnFormatProgress(uint32_t percent) {
    CsLocker hold(lock_);
    MountedVolume* record = FindMountedLocked(formattingId_);
    // The serial is compared as well, so progress of an abandoned format is not written into a
    // newer registration of the same identifier.
    if (record != nullptr && record->Serial == formattingSerial_) record->Progress = percent;
}

VolumeFormatter::Timings MountImpl::GetLastFormatTimings() {
    CsLocker hold(lock_);
    return lastTimings_;
}

}  // namespace Drovik::Corvane
