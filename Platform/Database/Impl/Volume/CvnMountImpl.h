// MountImpl: the volume service (Mount). Keeps the set of mounted volumes, takes over a directory
// that already holds a database of this root, accepts a new volume and formats it on its own
// thread, unmounts volumes with or without their data, reports capacity, usage and status, keeps
// the list of databases found on the local fixed drives, and persists the mounted set in the
// volume list file (VolumeList) when option bit 0 of the root is set. Every change reaches the
// root through MountImplObserver.
//
// Volume paths are kept absolute and lexically normalised, without a trailing separator; two paths
// are the same volume when they are equal without regard to case. Only `Path`/Database is ever
// deleted, and nothing outside the volume's Database folder is ever written.
//
// The formatting thread (the RawService body) polls its work event every 10 ms and formats the
// volumes of the format queue one after the other (VolumeFormatter). UnmountVolume of the volume
// being formatted cancels it: the thread gives the volume up at the next folder start or between
// two phases and goes on with the queue; UnmountVolume waits for that before it touches the
// volume's files.
//
// One writer per volume: a root that may write (modes 1 and 3) holds the volume's writer's lock
// (FileLock on Database.lck in its database folder) from its mount to its unmount; another root,
// in this process or another, is refused the volume (kResultVolumeInUse). The system gives the lock
// up with the process, so a restart after a crash mounts at once.
//
// Locking: lock_ guards the mounted map, the mount order, the found list, the format queue and the
// formatting thread's current volume. The observer is never called with it held. File work runs
// outside it, except the check (and take-over) of an existing block table in MountVolume, the
// drive scan's loading of found tables, the reading of the volume list and its writing, which run
// under it. Lock order: lock_ before the found SchemaManager's lock; neither the root's lock nor
// the root's SchemaManager's is taken while lock_ is held (the options are read beforehand).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Event.h"
#include "Platform/Bases/FileLock.h"
#include "Platform/Bases/Thread.h"
#include "Platform/Database/Impl/Face/CvnMountImplObserver.h"
#include "Platform/Database/Impl/Volume/CvnMountedVolume.h"
#include "Platform/Database/Impl/Volume/CvnVolumeFormatter.h"
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class RootServices;
class SchemaFileIo;
struct SchemaHeader;
class ErrorHandler;
class SchemaManager;

class MountImpl : public Mount, public Drovik::RawService, private VolumeFormatterHost {
public:
    // The formatting thread's wait for its work event.
    static constexpr uint32_t kPollMs = 10;
    static constexpr uint32_t kMinVolumeSizePreallocated = 0x40000000u;  // modes 1 and 4
    static constexpr uint32_t kMinVolumeSizeOnDemand = 0x100000u;        // modes 2 and 3

    // `root` must outlive the object; its mode, number, options and SchemaManager are read.
    MountImpl(RootServices* root, ErrorHandler* errorHandler);
    // Stops the thread, frees every record and the found tables, tells the root.
    ~MountImpl() override;

    // ---- Mount ------------------------------------------------------------------------------
    // 5: mounts a volume.
    //   kResultOk               mounted (an existing database: usable at once, OnVolumeMounted(id,
    //                           0)); a new volume: queued for formatting, reported with
    //                           OnVolumeMounted(id, 1) when it is formatted. A null VolumeId is
    //                           replaced (the existing database's own identifier, or a new one)
    //                           and written back into `volume`.
    //   kResultInvalidArgument  empty or relative path, not a directory, the mode's rule violated
    //                           (RecType 0, Size below GetMinVolumeSize), no stream source, or a
    //                           block table of this storage kind that is not this root's (other
    //                           database number or kind, header damaged or unreadable; logged
    //                           at level 2, nothing written)
    //   kResultAlreadyMounted   the same path, or the same VolumeId, is already mounted
    //   kResultFailed           the free space of the disk cannot be had (new volume)
    //   kResultNoDiskSpace      less free space than Size (new volume)
    //   kResultWriteFailed      the existing block table could not be taken over (header write)
    //   kResultVolumeDamaged    the existing block table or last-block file does not check out and
    //                           could not be rebuilt from the block files (or the root is
    //                           read-only); a table that does not check out is rebuilt otherwise
    //                           (OnError kResultVolumeRebuilt) before the volume is used
    //   a load code (1502, 1503, 102) the existing block table does not load
    //   kResultNoMemory
    // Nothing is registered on any failure.
    int MountVolume(VolumeInfo& volume) override;
    // 6: 0, or 1 for an unknown volume. keepData 0 deletes `Path`/Database; otherwise the block
    // table is marked "unmounted with data kept" (state 3). A read-only root (modes 5, 6) does
    // neither: it only forgets the volume. The writer's lock of the volume is given up last. A formatting of the volume is cancelled
    // and waited for before the files are touched.
    int UnmountVolume(const Guid& volumeId, uint32_t keepData) override;
    uint64_t GetVolumeCount() override;                                          // 7
    int GetVolume(const Guid& volumeId, VolumeInfo& out) override;               // 8: 0, 1 unknown
    int GetVolumeAt(uint64_t index, VolumeInfo& out) override;                   // 9: 0, 1 out of range
    // 10: blocks x MaxBlobDataSizeBytes, blocks = Size / (M + M/1024 + M/2048) as 32 bits.
    int GetVolumeCapacity(const Guid& volumeId, uint64_t* out) override;
    // 11: used bytes of the volume's table in the root's SchemaManager (0 when not loaded).
    int GetVolumeUsage(const Guid& volumeId, uint64_t* out) override;
    uint64_t GetMinVolumeSize() override;                                        // 12
    uint32_t IsVolumeFormatting(const Guid& volumeId) override;                  // 13
    // 14: status 3 (formatting, progress written), 1 mounted, 2 found, 4 unmounted with data
    // kept, 0 otherwise. 1 for an unknown volume.
    int GetVolumeStatus(const Guid& volumeId, uint16_t* status, uint32_t* progress) override;
    uint64_t GetFoundVolumeCount() override;                                     // 15
    int FindFoundVolume(const std::wstring& path, VolumeInfo& out) override;     // 16: 0, 105
    int GetFoundVolumeAt(uint64_t index, VolumeInfo& out) override;              // 17: 0, 1
    int GetFoundVolumeCapacity(const Guid& volumeId, uint64_t* out) override;    // 18
    int GetFoundVolumeUsage(const Guid& volumeId, uint64_t* out) override;       // 19
    // 20: 105 when the volume (or a mounted volume in the same directory) is mounted; otherwise
    // 0, deleting `Path`/Database of the found volume when it is in the found list.
    int DeleteFoundVolume(const Guid& volumeId) override;
    int Reserved21() override;                                                   // 21: 126
    int RescanDrives() override;                                                 // 22: 0

    // ---- used by the root -------------------------------------------------------------------
    void SetObserver(MountImplObserver* observer);
    // Forgets a registered volume without touching its files or telling anyone (the root could
    // not use it); the volume list file is not rewritten. Nothing for an unknown volume.
    void DropVolume(const Guid& volumeId);
    [[nodiscard]] bool IsVolumeMounted(const Guid& volumeId);
    // Scans the drives; with option bit 0 stops the thread, forgets every volume and mounts the
    // volumes of the list whose block table confirms them (this root's kind and number, state 1,
    // the same VolumeId), then OnVolumesLoaded. True when the bit is clear or the list was used,
    // false (logged) when the file could not be used (nothing mounted, no OnVolumesLoaded).
    bool LoadVolumeList();
    // Writes the mounted volumes (mount order, those waiting for formatting left out) when option
    // bit 0 is set and the mode is not 5; else true without writing. Otherwise whether the file
    // was saved (a failure is logged).
    bool SaveVolumeList();
    // The root's volume service as a service that needs it keeps it: taken into `held` (under
    // `lock`) unless `held` names one already; the reference taken is the holder's to release.
    // false when the root gives none.
    [[nodiscard]] static bool HoldRootMount(RootServices* root, Drovik::Cs& lock, MountImpl*& held);
    // The volume list file: VolumeList::DefaultPath().
    static std::wstring GetVolumeListPath();

    // ---- RawService hooks -------------------------------------------------------------------
    int OnStartService() override;   // creates the work and cancel events, starts the thread suspended
    void OnStopService() override;   // cancels, stops the thread and waits for it
    void OnCloseService() override;  // closes the events, stops, forgets every volume

    // ---- inspection (tests) -----------------------------------------------------------------
    // Timings of the last volume the thread formatted.
    VolumeFormatter::Timings GetLastFormatTimings();

protected:
    int OnThreadEntry() override;

private:
    // VolumeFormatterHost
    bool IsFormatCancelled() override;
    void OnFormatProgress(uint32_t percent) override;

    // Takes the front of the format queue and formats it (thread).
    void FormatNext();
    // Leaves the current volume (the thread is done with it, whatever the outcome).
    void LeaveCurrentVolume();
    // Starts the thread when it does not run.
    void EnsureThread();
    // Waits until the thread no longer formats the record with this serial.
    void WaitUntilNotFormatting(uint64_t serial);

    void ScanDrives();
    void ProbeFoundVolume(const std::wstring& path);
    // Deletes every record of the mounted set and the format queue (lock held).
    void ForgetMountedLocked();
    void ForgetFoundLocked();
    MountedVolume* FindMountedLocked(const Guid& volumeId) const;
    MountedVolume* FindFoundLocked(const Guid& volumeId) const;
    bool IsPathMountedLocked(const std::wstring& path) const;
    // Marks the volume's block table "unmounted with data kept".
    void MarkUnmountedKept(const std::wstring& path);
    // MountVolume's steps with the lock held: an existing table of this root taken over (marked
    // mounted unless the root is read-only) and its record made; a record entered in the
    // mounted set (and the format queue when new), deleted again when that fails.
    int AdoptTableLocked(const VolumeInfo& volume, SchemaFileIo& file, SchemaHeader& header,
                         const std::wstring& schemaPath, Guid& volumeId, MountedVolume*& record);
    int EnterMountedLocked(MountedVolume* record, const Guid& volumeId, const std::wstring& path, bool existing);
    // The writer's lock of the volume at `path` (modes 1 and 3; a read-only root takes none):
    // kResultOk with the lock in `out`, kResultVolumeInUse when another root holds it (logged with
    // its process id), kResultOpenFailed when the lock file cannot be made. With `makeFolders` the
    // volume's database folder is made first (a new volume). Lock held.
    int TakeWriterLockLocked(const std::wstring& path, bool makeFolders, std::unique_ptr<Drovik::FileLock>& out);
    // Gives up the writer's lock of the volume, if this root holds it.
    void ReleaseWriterLock(const Guid& volumeId);
    // Accepts a volume of the list file (lock held).
    void AcceptListedVolumeLocked(const VolumeInfo& listed);
    // SaveVolumeList with the root's options read beforehand (the root's lock is never taken
    // while lock_ is held).
    bool SaveVolumeListLocked(uint64_t options);

    RootServices* root_;
    ErrorHandler* errorHandler_;
    MountImplObserver* observer_ = nullptr;
    const uint32_t mode_;
    const StorageKind kind_;
    const uint32_t number_;

    std::map<Guid, MountedVolume*> mounted_;
    // The writer's locks of the mounted volumes this root may write (guarded by lock_).
    std::map<Guid, std::unique_ptr<Drovik::FileLock>> writerLocks_;
    std::deque<MountedVolume*> mountOrder_;
    SchemaManager* foundSchemas_ = nullptr;
    std::deque<MountedVolume*> found_;
    std::deque<Guid> formatQueue_;
    Drovik::Cs lock_;
    Drovik::Event workEvent_;
    Drovik::Event cancelEvent_;
    // Set by the thread whenever it leaves a volume (auto reset; waiters re-check under lock_).
    Drovik::Event leftVolumeEvent_;
    Drovik::Cs startLock_;       // serialises starting the thread
    uint64_t nextSerial_ = 1;
    uint64_t formattingSerial_ = 0;  // record the thread formats; 0 = none
    Guid formattingId_;
    VolumeFormatter::Timings lastTimings_;
};

}  // namespace Drovik::Corvane
