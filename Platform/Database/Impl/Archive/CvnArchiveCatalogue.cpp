/*
 * Holds the list of one volume's archived blocks in memory and turns it into a checksummed file
 * image and back. Add converts an ArchivedBlock to a fixed-size entry, and the lookups convert
 * entries back, rebuilding the object keys from the entry's fields because the keys themselves are
 * not stored. The entries sit in a vector sorted by Key, on which every binary search depends, so
 * whatever changes the vector must keep that order. Methods that touch this state take lock_,
 * while ImageLocked, ParseLocked and ToBlock expect the caller to hold it.
 */
#include "Platform/Database/Impl/Archive/CvnArchiveCatalogue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/Utf8.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// Indexed by file number, the same number that picks the bit in an entry's fileMask. PiecesKey
// relies on each extension being four characters long.
constexpr const char* kExtensions[kArchiveFileCount] = {".bdt", ".bdx", ".btl"};

std::string GuidText(const Guid& guid) {
    const std::wstring w = guid.ToString(0);
    return std::string(w.begin(), w.end());  // hex digits and dashes only
}

// Gives 0 when no digest can be made. The value is copied out before the Crypto object is
// destroyed, as the digest pointer was filled in by that object.
uint32_t Crc32(const uint8_t* data, size_t size) {
    Crypto* crypto = CreateCrypto(kCryptoDigest);
    if (crypto == nullptr) return 0;
    const uint8_t* digest = nullptr;
    uint32_t digestLen = 0;
    crypto->Update(data, static_cast<uint32_t>(size), digest, digestLen);
    uint32_t value = 0;
    if (digest != nullptr && digestLen == 4) std::memcpy(&value, digest, 4);
    DestroyCrypto(crypto);
    return value;
}

}  // namespace

// Puts the blocks of a stream side by side in order of their begin, which lets the walks over one
// stream stop early. The block id only separates blocks with equal begins; the end time is not
// part of the key, so the same block with another end is the same entry.
bool ArchiveCatalogue::Key::operator<(const Key& o) const {
    if (int c = stream.Compare(o.stream); c != 0) return c < 0;
    if (begin != o.begin) return begin < o.begin;
    return blockId < o.blockId;
}

ArchiveCatalogue::ArchiveCatalogue(const Guid& volumeId) : volumeId_(volumeId) {}
ArchiveCatalogue::~ArchiveCatalogue() = default;

std::string ArchiveCatalogue::ArchivePrefix() { return "corvane/"; }

std::string ArchiveCatalogue::VolumePrefix(const Guid& volumeId) { return ArchivePrefix() + GuidText(volumeId) + "/"; }

// Lies under the volume's own prefix, next to its blocks' objects, so a listing of that prefix
// includes it.
std::string ArchiveCatalogue::MirrorKey(const Guid& volumeId) { return VolumePrefix(volumeId) + "Archive.cat"; }

// The key is a pure function of its arguments, and ToBlock depends on that to find objects stored
// earlier: a change of format here would lose them. Channel 2, block 31, times 100 to 200 and the
// extension .bdt give a tail of ".2/0000001f_100_200.bdt".
std::string ArchiveCatalogue::ObjectKey(const Guid& volumeId, const StreamId& stream, BlockId blockId, int64_t begin,
                                        int64_t end, int file) {
    // The longest tail is 66 characters: 10 digits of channel, 8 of block id, 20 for each time
    // with its sign, 4 of extension and 4 separators.
    char tail[96];
    std::snprintf(tail, sizeof tail, ".%u/%08x_%lld_%lld%s", static_cast<unsigned>(stream.channel),
                  static_cast<unsigned>(blockId), static_cast<long long>(begin), static_cast<long long>(end),
                  kExtensions[file >= 0 && file < kArchiveFileCount ? file : 0]);
    return VolumePrefix(volumeId) + GuidText(stream.guid) + tail;
}

// The digest object sits beside the block's files and differs only in its extension: "_200.bdt"
// becomes "_200.pcs".
std::string ArchiveCatalogue::PiecesKey(const Guid& volumeId, const StreamId& stream, BlockId blockId, int64_t begin,
                                       int64_t end) {
    std::string key = ObjectKey(volumeId, stream, blockId, begin, end, kArchiveFileData);
    key.replace(key.size() - 4, 4, ".pcs");
    return key;
}

// `out` is left unchanged when no folder can be built for the kind.
bool ArchiveCatalogue::BuildPath(StorageKind kind, const std::wstring& volumePath, std::wstring& out) {
    std::wstring folder;
    if (!BuildSchemaFolder(kind, volumePath, folder)) return false;
    out = JoinPath(folder, L"Archive.cat");
    return true;
}

// Uses the catalogue's volume id for the keys, so the result is right only for the volume the
// catalogue holds at that moment.
ArchivedBlock ArchiveCatalogue::ToBlock(const ArchiveCatalogueEntry& e) const {
    ArchivedBlock b;
    b.volumeId = volumeId_;
    b.stream = StreamId(Guid::FromBytes(e.streamGuid), e.streamChannel);
    b.blockId = e.blockId;
    b.begin = e.beginTime;
    b.end = e.endTime;
    b.recordFlags = e.recordFlags;
    b.archivedAt = e.archivedAt;
    b.pieceDigests = (e.fileMask & kArchiveFileMaskPieces) != 0;
    // One digest object serves all files of the block; piecesFile then tells which file's digests
    // are meant. Without digests the key stays empty.
    const std::string pieces = b.pieceDigests ? PiecesKey(volumeId_, b.stream, b.blockId, b.begin, b.end) : "";
    for (int i = 0; i < kArchiveFileCount; ++i) {
        ArchivedFile& f = b.files[i];
        f.present = (e.fileMask & (1u << i)) != 0;
        f.size = e.files[i].size;
        std::memcpy(f.md5, e.files[i].md5, 16);
        // A file that is not present gets no key, so its empty key must not be used for a fetch.
        if (!f.present) continue;
        f.key = ObjectKey(volumeId_, b.stream, b.blockId, b.begin, b.end, i);
        f.piecesKey = pieces;
        f.piecesFile = i;
    }
    return b;
}

// Object keys are left out, as ToBlock can derive them again.
ArchiveCatalogueEntry ArchiveCatalogue::ToEntry(const ArchivedBlock& b) {
    ArchiveCatalogueEntry e;
    // Zeroed first because the entry is copied into the image byte by byte: the fields of absent
    // files, and padding if there is some, then have a fixed value under the checksum.
    std::memset(&e, 0, sizeof e);
    b.stream.guid.ToBytes(e.streamGuid);
    e.streamChannel = b.stream.channel;
    e.blockId = b.blockId;
    e.beginTime = b.begin;
    e.endTime = b.end;
    e.recordFlags = b.recordFlags;
    e.archivedAt = b.archivedAt;
    if (b.pieceDigests) e.fileMask = kArchiveFileMaskPieces;
    for (int i = 0; i < kArchiveFileCount; ++i) {
        if (!b.files[i].present) continue;
        // Adds to the mask, which may already carry the piece-digest bit set above the loop.
        e.fileMask = static_cast<uint8_t>(e.fileMask | (1u << i));
        e.files[i].size = b.files[i].size;
        std::memcpy(e.files[i].md5, b.files[i].md5, 16);
    }
    return e;
}

// Lays out the header, the entries in key order and a CRC trailer. An empty catalogue is just the
// header and the trailer.
std::vector<uint8_t> ArchiveCatalogue::ImageLocked() const {
    ArchiveCatalogueHeader h;
    std::memset(&h, 0, sizeof h);
    h.magic = kArchiveCatalogueMagic;
    h.version = kArchiveCatalogueVersion;
    h.headerSize = kArchiveCatalogueHeaderSize;
    h.entrySize = kArchiveCatalogueEntrySize;
    volumeId_.ToBytes(h.volumeId);
    h.entryCount = static_cast<uint32_t>(entries_.size());
    h.generation = generation_;
    std::vector<uint8_t> image(kArchiveCatalogueHeaderSize + entries_.size() * kArchiveCatalogueEntrySize +
                               kArchiveCatalogueTrailerSize);
    std::memcpy(image.data(), &h, sizeof h);
    size_t at = kArchiveCatalogueHeaderSize;
    for (const auto& [key, entry] : entries_) {
        std::memcpy(image.data() + at, &entry, sizeof entry);
        at += kArchiveCatalogueEntrySize;
    }
    // Covers everything before the trailer, header included, so it has to be taken after the last
    // entry is copied in.
    const uint32_t crc = Crc32(image.data(), at);
    std::memcpy(image.data() + at, &crc, 4);
    return image;
}

// The entries are built aside and swapped in only after the last check, so a refused image leaves
// the volume id, the entries and the generation as they were.
int ArchiveCatalogue::ParseLocked(const std::vector<uint8_t>& image, bool checkVolume) {
    // Every length is checked against the image's size before anything is read past the header.
    if (image.size() < kArchiveCatalogueHeaderSize + kArchiveCatalogueTrailerSize)
        return kResultArchiveCatalogueDamaged;
    ArchiveCatalogueHeader h;
    std::memcpy(&h, image.data(), sizeof h);
    if (h.magic != kArchiveCatalogueMagic || h.version != kArchiveCatalogueVersion ||
        h.headerSize != kArchiveCatalogueHeaderSize || h.entrySize != kArchiveCatalogueEntrySize)
        return kResultArchiveCatalogueDamaged;
    // Cannot wrap, because the first check made sure that the header and trailer fit.
    const uint64_t body = image.size() - kArchiveCatalogueHeaderSize - kArchiveCatalogueTrailerSize;
    // Ties the entry count to the real length. Without this, the reserve and the copy loop below
    // would run on a number taken from the file.
    if (body % kArchiveCatalogueEntrySize != 0 || body / kArchiveCatalogueEntrySize != h.entryCount)
        return kResultArchiveCatalogueDamaged;
    const size_t trailerAt = image.size() - kArchiveCatalogueTrailerSize;
    uint32_t crc = 0;
    std::memcpy(&crc, image.data() + trailerAt, 4);
    if (crc != Crc32(image.data(), trailerAt)) return kResultArchiveCatalogueDamaged;
    const Guid volume = Guid::FromBytes(h.volumeId);
    // A catalogue file of another volume is refused even when it is intact, since its keys would
    // be built for the wrong volume.
    if (checkVolume && volume.Compare(volumeId_) != 0) return kResultArchiveCatalogueDamaged;

    std::vector<std::pair<Key, ArchiveCatalogueEntry>> entries;
    entries.reserve(h.entryCount);
    for (uint32_t i = 0; i < h.entryCount; ++i) {
        ArchiveCatalogueEntry e;
        std::memcpy(&e, image.data() + kArchiveCatalogueHeaderSize + size_t{i} * kArchiveCatalogueEntrySize, sizeof e);
        if ((e.fileMask & ~static_cast<unsigned>(kArchiveFileMaskKnown)) != 0 || e.beginTime > e.endTime) return kResultArchiveCatalogueDamaged;
        entries.push_back({Key{StreamId(Guid::FromBytes(e.streamGuid), e.streamChannel), e.beginTime, e.blockId}, e});
    }
    // The order in the image is not relied on; the binary searches need this one.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Changes nothing when the volume was checked. Otherwise the catalogue takes on the image's
    // volume, and later keys are built from it.
    volumeId_ = volume;
    entries_ = std::move(entries);
    generation_ = h.generation;
    return kResultOk;
}

// Accepts an image of whatever volume and takes over its id, unlike Load, which insists on the
// volume given to the constructor.
int ArchiveCatalogue::LoadImage(const std::vector<uint8_t>& image) {
    CsLocker lock(lock_);
    return ParseLocked(image, false);
}

// The old entries go first, so each failure leaves an empty catalogue. A missing file is no
// failure: it means that nothing has been archived yet, and the generation stays as it is.
int ArchiveCatalogue::Load(const std::wstring& path) {
    CsLocker lock(lock_);
    entries_.clear();
    if (FileSys::IsExistFile(path) == 0) return kResultOk;
    FileIo file;
    if (file.Open(path, kAccessRead, kShareReadWrite, kOpenExisting) == 0) return kResultOpenFailed;
    const int64_t size = file.GetFileSize();
    // The limit of 2 GiB keeps the size within the 32-bit count that ReadAt takes.
    if (size < 0 || size > int64_t{1} << 31) return kResultArchiveCatalogueDamaged;
    std::vector<uint8_t> image(static_cast<size_t>(size));
    // An empty file skips the read and is then refused by ParseLocked as too short.
    if (size > 0 && file.ReadAt(image.data(), static_cast<uint32_t>(size), 0) != static_cast<uint32_t>(size))
        return kResultOpenFailed;
    const int rc = ParseLocked(image, true);
    if (rc != kResultOk) entries_.clear();
    return rc;
}

// Each call raises the generation before the image is built, so of two images made by this
// catalogue the later one carries the higher number.
std::vector<uint8_t> ArchiveCatalogue::Image() {
    CsLocker lock(lock_);
    ++generation_;
    return ImageLocked();
}

// The image is taken under the lock and written after its release, so lookups don't wait for the
// disk. The generation stays raised even when the write fails.
int ArchiveCatalogue::Save(const std::wstring& path) {
    const std::vector<uint8_t> image = Image();
    // Next to the target, so the rename stays within one folder and needs no copy.
    const std::wstring temporary = path + L".tmp";
    FileIo file;
    if (file.Open(temporary, kAccessReadWrite, kShareNone, kCreateAlways) == 0) return kResultOpenFailed;
    if (file.WriteAt(image.data(), static_cast<uint32_t>(image.size()), 0) != image.size()) {
        file.Close();
        (void)FileSys::DeleteFile(temporary);
        return kResultWriteFailed;
    }
    // Flushed before the rename: a crash after the rename must find the new bytes, not a hole.
    if (file.Flush() == 0) {
        file.Close();
        (void)FileSys::DeleteFile(temporary);
        return kResultFlushFailed;
    }
    file.Close();
    // The rename replaces the old file in one step: a crash leaves the old or the new catalogue.
    if (FileSys::RenameFile(temporary, path) == 0) {
        (void)FileSys::DeleteFile(temporary);
        return kResultWriteFailed;
    }
    return kResultOk;
}

// Adding a block again with the same stream, begin and id replaces its entry, for example when it
// now ends at 800 instead of 500; there is never a second entry for one key.
void ArchiveCatalogue::Add(const ArchivedBlock& block) {
    CsLocker lock(lock_);
    const Key key{block.stream, block.begin, block.blockId};
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const auto& a, const Key& k) { return a.first < k; });
    // lower_bound already rules out a smaller entry, so "not greater" here means equal.
    if (it != entries_.end() && !(key < it->first)) {
        it->second = ToEntry(block);
        return;
    }
    // Inserting at the found position keeps the vector sorted without sorting it again.
    entries_.insert(it, {key, ToEntry(block)});
}

// Removes the entry only; the objects in the store are not touched. Answers false when no entry
// has this key.
bool ArchiveCatalogue::Remove(const StreamId& stream, BlockId blockId, int64_t begin) {
    CsLocker lock(lock_);
    const Key key{stream, begin, blockId};
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const auto& a, const Key& k) { return a.first < k; });
    if (it == entries_.end() || key < it->first) return false;
    entries_.erase(it);
    return true;
}

// The end must match exactly, but the entry may begin earlier than asked. With block 7 archived
// from 100 to 500, a query for 200 to 500 is true, 50 to 500 is false because the walk stops at
// begin 50, and 200 to 600 is false because the ends differ.
bool ArchiveCatalogue::IsArchived(const StreamId& stream, BlockId blockId, int64_t begin, int64_t end) const {
    CsLocker lock(lock_);
    // The smallest begin leads the search to the stream's first entry.
    const Key from{stream, std::numeric_limits<int64_t>::min(), 0};
    for (auto it = std::lower_bound(entries_.begin(), entries_.end(), from,
                                    [](const auto& a, const Key& k) { return a.first < k; });
         it != entries_.end() && it->first.stream.Compare(stream) == 0 && it->first.begin <= begin; ++it) {
        const ArchiveCatalogueEntry& e = it->second;
        if (e.blockId == blockId && e.endTime == end) return true;
    }
    return false;
}

// Both bounds are inclusive: for 200 to 300, a block from 100 to 200 and one from 300 to 400 are
// both listed.
std::vector<ArchivedBlock> ArchiveCatalogue::ListStream(const StreamId& stream, int64_t from, int64_t to) const {
    CsLocker lock(lock_);
    std::vector<ArchivedBlock> out;
    // The walk starts at the stream's first entry and not at `from`, because a block that begins
    // before `from` can still reach into the range.
    const Key first{stream, std::numeric_limits<int64_t>::min(), 0};
    for (auto it = std::lower_bound(entries_.begin(), entries_.end(), first,
                                    [](const auto& a, const Key& k) { return a.first < k; });
         it != entries_.end() && it->first.stream.Compare(stream) == 0; ++it) {
        const ArchiveCatalogueEntry& e = it->second;
        // Begins only rise within a stream, so no later entry can overlap either.
        if (e.beginTime > to) break;
        if (e.endTime >= from) out.push_back(ToBlock(e));
    }
    // The entries come ordered by begin and then block id; this puts equal begins in order of
    // their end instead.
    std::stable_sort(out.begin(), out.end(), [](const ArchivedBlock& a, const ArchivedBlock& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    return out;
}

// `out` may be null to ask only whether the entry exists, and is left unchanged when it doesn't.
bool ArchiveCatalogue::Find(const StreamId& stream, BlockId blockId, int64_t begin, ArchivedBlock* out) const {
    CsLocker lock(lock_);
    const Key key{stream, begin, blockId};
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const auto& a, const Key& k) { return a.first < k; });
    if (it == entries_.end() || key < it->first) return false;
    if (out != nullptr) *out = ToBlock(it->second);
    return true;
}

// Keeps the latest-ending version of each block when lists are merged. Block 7 from 100 to 500
// gives way to block 7 from 100 to 800, while a block with the same id in another volume or stream
// stays. The result is sorted by begin, then end.
void ArchiveCatalogue::DropSuperseded(std::vector<ArchivedBlock>& blocks) {
    std::stable_sort(blocks.begin(), blocks.end(), [](const ArchivedBlock& a, const ArchivedBlock& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    // Equal begins sit together, the latest end last among them; the same entry seen twice (a
    // catalogue and its mirror) is kept once.
    auto same = [](const ArchivedBlock& x, const ArchivedBlock& y) {
        return x.begin == y.begin && x.blockId == y.blockId && x.volumeId == y.volumeId && x.stream.Compare(y.stream) == 0;
    };
    std::vector<bool> drop(blocks.size(), false);
    // Looks only forward, and only among equal begins, which the sort made adjacent. Of three
    // versions the first yields to the second and the second to the third, so exactly the last
    // remains.
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t j = i + 1; j < blocks.size() && blocks[j].begin == blocks[i].begin; ++j)
            if (same(blocks[i], blocks[j])) {
                drop[i] = true;  // j ends as late or later
                break;
            }
    std::vector<ArchivedBlock> kept;
    kept.reserve(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i)
        if (!drop[i]) kept.push_back(std::move(blocks[i]));
    blocks = std::move(kept);
}

// A block that ends exactly at `cutoff` is not listed. The entries are ordered by stream and
// begin, so the ends follow no order and every entry has to be looked at.
std::vector<ArchivedBlock> ArchiveCatalogue::ListEndedBefore(int64_t cutoff) const {
    CsLocker lock(lock_);
    std::vector<ArchivedBlock> out;
    for (const auto& [key, e] : entries_)
        if (e.endTime < cutoff) out.push_back(ToBlock(e));
    // Mixes the streams into one list, earliest begin first.
    std::stable_sort(out.begin(), out.end(),
                     [](const ArchivedBlock& a, const ArchivedBlock& b) { return a.begin < b.begin; });
    return out;
}

// A stream has an entry per block; the set reduces these to one.
std::set<StreamId> ArchiveCatalogue::Streams() const {
    CsLocker lock(lock_);
    std::set<StreamId> out;
    for (const auto& [key, e] : entries_) out.insert(key.stream);
    return out;
}

size_t ArchiveCatalogue::Count() const {
    CsLocker lock(lock_);
    return entries_.size();
}

// The number of the last image made or loaded, or the starting value before either.
uint64_t ArchiveCatalogue::Generation() const {
    CsLocker lock(lock_);
    return generation_;
}

}  // namespace Drovik::Corvane
