// ArchiveCatalogue: what one volume has in the archive tier. One catalogue per volume, kept in
// memory, in the file Archive.cat beside the volume's block table and as a copy in the object store
// (layout and object names in Format/CvnArchiveFormat.h).
//
// A block counts as archived exactly when the catalogue holds its entry: the archiver adds the
// entry only after the store confirmed every object of the block (its checksum equals ours), and
// removes it (archive retention) only after the objects were deleted. Entries are keyed by
// (stream, block, begin when archived): a block id comes back with new contents once the block is
// reused, so one block id may have several entries, one per generation of contents.
//
// Thread safety: every operation takes the catalogue's own lock, which is taken last (nothing else
// is locked inside it); operations may be called from any thread. The catalogue touches files only
// in Load and Save, through FileIo and the file environment of the calling thread.
//
// Results: an int is a result code (kResultOk, 0, is success); a bool answers whether something was
// found or done. Out-parameters are left unchanged on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Guid.h"
#include "Platform/Database/Impl/Format/CvnArchiveFormat.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

// One object of an archived block.
struct ArchivedFile {
    bool present = false;  // false: the block had no such file (a block without a timeline file)
    uint64_t size = 0;     // bytes of the object: the used part of the local file
    uint8_t md5[16] = {};  // MD5 of the object's bytes
    std::string key;       // the object's name in the bucket
    // The block's piece-digest object (empty: the block has none, the object is checked whole
    // only) and this object's place in it (kArchiveFileData, ...).
    std::string piecesKey;
    int piecesFile = -1;
    // The digests of this object's pieces, once the reader has them (null: not checked by piece).
    std::shared_ptr<const std::vector<uint32_t>> pieceCrcs;
};

// One archived block, as a reader needs it.
struct ArchivedBlock {
    Guid volumeId;           // the volume (store) the block was recorded on
    StreamId stream;
    BlockId blockId = kNoBlock;
    int64_t begin = 0;       // ms, the block's begin when archived
    int64_t end = 0;         // ms, the block's end when archived
    uint32_t recordFlags = 0;
    int64_t archivedAt = 0;  // wall-clock ms of the confirmation
    ArchivedFile files[kArchiveFileCount];  // kArchiveFileData, kArchiveFileIndex, kArchiveFileTimeline
    bool pieceDigests = false;  // the block has a piece-digest object (ArchiveCatalogue::PiecesKey)
    uint64_t Bytes() const { return files[0].size + files[1].size + files[2].size; }
};

class ArchiveCatalogue {
public:
    // An empty catalogue of `volumeId`.
    explicit ArchiveCatalogue(const Guid& volumeId);
    ~ArchiveCatalogue();
    ArchiveCatalogue(const ArchiveCatalogue&) = delete;
    ArchiveCatalogue& operator=(const ArchiveCatalogue&) = delete;

    // ---- names ----------------------------------------------------------------------------------

    // "corvane/<VolumeGuid>/<StreamGuid>.<channel>/<BlockId %08x>_<begin>_<end>" + ".bdt" / ".bdx" /
    // ".btl" for `file` 0 / 1 / 2.
    static std::string ObjectKey(const Guid& volumeId, const StreamId& stream, BlockId blockId, int64_t begin,
                                 int64_t end, int file);
    // The same name ending in ".pcs": the block's piece-digest object.
    static std::string PiecesKey(const Guid& volumeId, const StreamId& stream, BlockId blockId, int64_t begin,
                                 int64_t end);
    // "corvane/<VolumeGuid>/" (every object of the volume begins with it) and the mirror's key
    // "corvane/<VolumeGuid>/Archive.cat".
    static std::string VolumePrefix(const Guid& volumeId);
    static std::string MirrorKey(const Guid& volumeId);
    // "corvane/": the prefix of every catalogue mirror of a bucket (list it and keep the keys that
    // end in "/Archive.cat" to find the archives of every store).
    static std::string ArchivePrefix();
    // Schema folder + "Archive.cat" for a volume of `kind` at `volumePath`; false when no path can
    // be built.
    static bool BuildPath(StorageKind kind, const std::wstring& volumePath, std::wstring& out);

    // ---- files ----------------------------------------------------------------------------------

    // Replaces the contents with the file at `path`. A missing file is an empty catalogue
    // (kResultOk). A damaged file (see Format/CvnArchiveFormat.h) or one of another volume:
    // kResultArchiveCatalogueDamaged, the catalogue is then empty. kResultOpenFailed when it exists
    // and cannot be read.
    [[nodiscard]] int Load(const std::wstring& path);
    // Replaces the contents with a catalogue image (the mirror's bytes); the volume id is taken from
    // the image. kResultArchiveCatalogueDamaged for anything but a whole, sound image.
    [[nodiscard]] int LoadImage(const std::vector<uint8_t>& image);
    // Writes the catalogue durably to `path`: path + ".tmp" written whole and flushed, then renamed
    // over `path`, so that a crash leaves either the old or the new file, never a torn one.
    // kResultOpenFailed, kResultWriteFailed, kResultFlushFailed; the old file is kept on failure.
    [[nodiscard]] int Save(const std::wstring& path);
    // The file's exact bytes (what Save writes and the mirror holds); advances the generation.
    std::vector<uint8_t> Image();

    // ---- entries --------------------------------------------------------------------------------

    // Adds or replaces the entry of (block.stream, block.blockId, block.begin). `block.volumeId` and
    // the keys are ignored (the catalogue's volume and names are used); `block.pieceDigests` is kept.
    void Add(const ArchivedBlock& block);
    // Removes the entry of (stream, blockId, begin); false when there is none.
    bool Remove(const StreamId& stream, BlockId blockId, int64_t begin);
    // Whether the local block `blockId` of `stream` whose table entry spans [begin, end] is archived:
    // an entry of that stream and block with the same end whose span covers [begin, end] (archive
    // retention may have trimmed the front of the local block since).
    bool IsArchived(const StreamId& stream, BlockId blockId, int64_t begin, int64_t end) const;
    // The stream's archived blocks whose span meets [from, to] (both inclusive), ordered by begin,
    // then end. from = INT64_MIN, to = INT64_MAX lists them all. Keys are filled in.
    std::vector<ArchivedBlock> ListStream(const StreamId& stream, int64_t from, int64_t to) const;
    // The entry of (stream, blockId, begin) into `out` (keys filled in); false when there is none.
    bool Find(const StreamId& stream, BlockId blockId, int64_t begin, ArchivedBlock* out) const;
    // Of entries that name the same volume, stream, block and begin (a block archived again after
    // it was recorded into, seen through two catalogues), keeps only the one with the latest end,
    // so that no record is read twice; the rest stay in order (begin, then end).
    static void DropSuperseded(std::vector<ArchivedBlock>& blocks);
    // Every entry whose end lies before `cutoff` (archive retention), ordered by begin.
    std::vector<ArchivedBlock> ListEndedBefore(int64_t cutoff) const;
    // Streams with at least one entry.
    std::set<StreamId> Streams() const;
    size_t Count() const;
    const Guid& VolumeId() const { return volumeId_; }
    uint64_t Generation() const;

private:
    struct Key {
        StreamId stream;
        int64_t begin;
        BlockId blockId;
        bool operator<(const Key& o) const;
    };
    ArchivedBlock ToBlock(const ArchiveCatalogueEntry& entry) const;
    static ArchiveCatalogueEntry ToEntry(const ArchivedBlock& block);
    std::vector<uint8_t> ImageLocked() const;
    int ParseLocked(const std::vector<uint8_t>& image, bool checkVolume);

    mutable Cs lock_;
    Guid volumeId_;                                 // fixed at construction, or by LoadImage
    std::vector<std::pair<Key, ArchiveCatalogueEntry>> entries_;  // guarded by lock_, sorted by Key
    uint64_t generation_ = 0;                       // guarded by lock_
};

}  // namespace Drovik::Corvane
