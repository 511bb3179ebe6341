// ReadAccess: the reader of one stream's recording for one read result (ReadQueryResultImpl).
//
// It knows one current position: a volume, a block of that volume and the offset of one blob in
// the block's data file (.bdt). It finds the blob for a time through the block's index (.bdx) and
// the blob chain of the data file, finds key frames, steps blob by blob forward or backward,
// crosses from block to block along the previous/next links of the block-file headers, and turns
// the current blob into a BlobRecord for the caller. It never writes. Layouts: CvnBlockFormat.h.
//
// Damaged or half-written files: every offset, size and count read from a file is checked against
// the block size (the volume's MaxBlobDataSizeBytes) and the format's limits before it is used;
// a walk along record links only ever moves strictly in its direction and a walk across block
// links never visits a block twice, so no walk can loop. A record of another stream is never taken
// as this stream's (kResultDataMismatch). Failures are reported to the error handler's
// ReportFileError with the source "CvnReadAccess", the code and a pointer to the path concerned
// (a std::wstring, valid during the call) as context.
//
// Damaged records: a record that cannot be handed back whole (a record header or sections that do
// not check out, a record cut short by the end of the file, a record of another stream, a link that
// the record it names does not return) is reported once (per reader, block and offset) and
// skipped: the move goes on with the next (previous) intact record of the stream in the same
// block, found through the block's own headers and links. From the damaged record: its own link
// when the record it names links back to it; else the batch starts the .bdx names after (before)
// it and the .bdt header's last (first) record, from which the record chain is followed back
// (forward) to the damage; a whole record of the stream that lies between the damage and the
// record found that way, named by no link any more, is found by the bytes its header begins with.
// Only when none is left does the move go on to the linked block. Every
// search of that kind moves strictly in its direction and stays among the records the .bdt header
// names, so it ends. The key-frame and time searches step over damaged records the same way.
//
// Results (0 = success):
//   kResultOpenFailed 1502   a block file could not be opened after three tries (200 ms apart)
//   kResultShortFile  1503   a header, descriptors, entries or blob bytes shorter than needed
//   kResultSeekFailed 1505   a seek failed, or a walk met an impossible link (the walk stops)
//   kResultBadHeader  1507   a header, record header, descriptor or offset with an impossible value
//   kResultNoMemory   102    a buffer could not be had
//   kResultNotSupported 105  no index entry or blob for the time
//   kResultNoPrevBlock 100014 / kResultNoNextBlock 100015  the chain ends here (also: a gap of
//                            more than 60000 ms to the linked block)
//   kResultOverwritten 100019  the block was reused by recording, or an invalid blob while the
//                            writer state is 3
//   kResultDataMismatch 100020 an invalid blob otherwise, or a blob of another stream
//   kResultFailed 1          no current blob, five failed attempts, or no progress
// After a failure the reader keeps its block and position except where an operation says so.
//
// Threads: no lock of its own. The owning result serialises every call under its lock; only
// SetOverwritten may come from the recording side, also through the result under that lock.
// Files: the block's data and index files are opened with read and write sharing and kept open while
// the reader stays in the block; they are closed when it moves to another block, when it is told its
// block changed (SetOverwritten: a block about to be reused is let go first) and at destruction.
// Reads are positioned (no seek); a record's header and body come in one read where the guess of
// its size allows, and the .bdx header with its entries in one read sized by the last search.
// The .bdt header is read again before every search (the backward key-frame search from a given
// blob and the first step from a position keep it as a load does), on entering or leaving a block, when a
// record lies beyond the last one the header named, and before every record unless the root's
// block-change count stands where it stood when the header was read: every change of what a
// header names, but the writer naming more records, comes between two raises of that count (the
// notice before it, and one after it: for a reused block once its reset headers are durable,
// before the new owner's first record). So the reader never goes beyond what the headers the
// writer has put on disk name, nor keeps what a reuse, a clock change or retention replaced.
// Under the same condition the blobs are taken from a window of the data file read in one
// piece (16 KiB at first, doubling up to 128 KiB), and only those the header named when the window
// was read (a blob running past the window's end keeps the bytes of it read, and the next window
// reads only what follows); otherwise each blob is read from the file. A search for a time reads its window at the
// record its walk starts from, up to where the next index entry's records begin (at most 512 KiB):
// the walk's record headers come from it, and so does the group of pictures played after it.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/File/CvnBlobDataFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class SchemaManager;

class ReadAccess {
public:
    // Links between blocks whose times lie further apart than this end the chain.
    static constexpr int64_t kMaxBlockGapMs = 60000;
    // Attempts of one MoveNext / MovePrev; a failed attempt skips the rest of its block.
    static constexpr int kMoveAttempts = 5;
    // Rounds of the key-frame stepping search within one attempt.
    static constexpr int kMaxStepRounds = 1024;
    // Damaged records one MoveNext / MovePrev skips at most.
    static constexpr int kMaxDamageSkips = 1 << 20;

    // The reader has no block and no position. `schemaManager` null: the root's.
    ReadAccess(RootServices* database, ErrorHandler* errorHandler, const StreamId& stream,
               SchemaManager* schemaManager = nullptr);
    virtual ~ReadAccess();
    ReadAccess(const ReadAccess&) = delete;
    ReadAccess& operator=(const ReadAccess&) = delete;

    // ---- location -------------------------------------------------------------------------------

    // Places the reader on a block. Raises BlockChanged when the volume Guid, the data folder
    // (without regard to case) or the block id differ; copies all three and builds the paths.
    void SetLocation(const VolumeInfo& volume, const std::wstring& dataFolder, BlockId blockId);
    // Builds the .bdt and .bdx paths from the data folder and the block id; true when the folder
    // and both paths are non-empty (without them the next open fails).
    bool BuildFilePaths();

    // ---- searches -------------------------------------------------------------------------------

    // The .bdt offset of the index entry for time t. Forward: the first entry with end >= t or
    // begin >= t, else the last entry. Backward: the last entry with begin <= t or end <= t, else
    // 105. 0 found; 105 none (also an entry without offset); else a file code (reported).
    [[nodiscard]] int FindIndexOffset(uint32_t forward, int64_t t, uint32_t& offset);
    // Whether the block's .bdt header, as it is on disk now, names no record of this stream (a
    // block just handed to it, or one a crash left before its first batch was named); `prev` is
    // then its link to the stream's previous block on this volume (kNoBlock: none).
    [[nodiscard]] bool NamesNoRecord(BlockId& prev);
    // Walks the blob chain from `start` to the first blob with time >= t. Forward: that blob (or
    // the last blob of the chain when none reaches t). Backward: the blob before it (or the last
    // blob of the chain when none reaches t; the first blob when it already reaches t).
    // 0 found; 105 none; else a file code (reported).
    [[nodiscard]] int FindBlobOffset(uint32_t start, uint32_t forward, int64_t t, uint32_t& offset);
    // The key frame at or before (after) `offset` (kNoPosition: the block's last blob), following
    // the previous (next) block links. 0: position and key time set; 100014 (100015): the chain
    // ends without one; 1 or a file code otherwise (position none).
    [[nodiscard]] int FindPrevKeyBlob(uint32_t offset);
    [[nodiscard]] int FindNextKeyBlob(uint32_t offset);
    // FindPrevKeyBlob for the picture shown at time t: the key frame at or before t that the last
    // record at or before t is decoded from, walking back from `offset`. Records after t are
    // passed over; when the last record at or before t lies more than kMaxBlockGapMs before t the
    // recording was interrupted there and the search answers 1 (position none).
    [[nodiscard]] int FindPrevKeyBlobAtOrBefore(uint32_t offset, int64_t t);

    // ---- stepping -------------------------------------------------------------------------------

    // Checks the block's data file; without a position takes its first (forward) or last blob.
    // Clears the not-opened flag. 0 or a file code.
    [[nodiscard]] int OpenBlock(uint32_t forward);
    // The next (previous) blob becomes current. 0; 100015 (100014) the chain ends; 100019; 1 after
    // five failed attempts or a key-frame search without progress.
    [[nodiscard]] int MoveNext();
    [[nodiscard]] int MovePrev();
    // Writes the current blob as a BlobRecord into `buffer` (entries then payloads per copied
    // section, pointers into the buffer), as it was read when it became current (its sections are
    // read with its header). 0; 1 no current blob; 100019; 100020; 1503 (the file did not hold
    // the whole blob); 102.
    [[nodiscard]] int ReadBlob(SerialBuffer& buffer);

    // ---- state ----------------------------------------------------------------------------------

    const StreamId& Stream() const { return stream_; }
    const VolumeInfo& Volume() const { return volume_; }
    BlockId GetBlockId() const { return blockId_; }
    const std::wstring& DataFolder() const { return dataFolder_; }
    const std::wstring& DataPath() const { return dataPath_; }
    const std::wstring& IndexPath() const { return indexPath_; }
    uint32_t BlockSize() const { return volume_.MaxBlobDataSizeBytes; }

    uint32_t GetPosition() const { return position_; }
    void SetPosition(uint32_t position) { position_ = position; }
    [[nodiscard]] bool IsNotOpened() const { return notOpened_; }
    void SetNotOpened() { notOpened_ = 1; }
    [[nodiscard]] bool IsBlockChanged() const { return blockChanged_; }
    void ClearBlockChanged() { blockChanged_ = 0; }
    [[nodiscard]] bool IsFinished() const { return finished_; }
    void SetFinished() { finished_ = 1; }
    [[nodiscard]] bool IsOverwritten() const { return overwritten_; }
    // The block changed under the reader: from now on it answers 100019, and it lets go of the
    // block's files at once.
    void SetOverwritten() {
        overwritten_ = 1;
        ReleaseFiles();
    }
    // Closes the block's files; the next operation opens them again.
    void ReleaseFiles();
    // True while a blob loaded by MoveNext / MovePrev is current (its offset is CurrentBlobOffset()).
    [[nodiscard]] bool HasCurrentBlob() const { return hasBlob_; }
    uint32_t CurrentBlobOffset() const { return blobOffset_; }

    // The record header of the current blob (time, flags, links, section sizes).
    const RecordHeader& CurrentHeader() const { return currentHeader_; }
    int64_t CurrentTime() const { return currentHeader_.time; }
    // True when the current blob is a key frame (Section1 with a first descriptor of frame kind 2).
    [[nodiscard]] bool IsCurrentKeyFrame() const;
    // Frame kind left by the last ReadBlob: its first Section1 descriptor's, 2 when no Section1
    // was copied, 0 before the first.
    uint16_t GetFrameKind() const { return frameKind_; }

    // Starts reading anew (the result repositions the reader): not opened, no position, not
    // finished, no key time; a key-frame stepping target goes back to `target`. Overwritten stays.
    void Restart(int64_t target);

    // Section choices and key-frame stepping.
    void SetChoices(int withSection2, int withSection3, int section3Only);
    void SetKeyFrameStepping(int enabled, int64_t target, uint64_t interval);
    void SetKeyTime(int64_t keyTime) { keyTime_ = keyTime; }
    int64_t GetKeyTime() const { return keyTime_; }
    int64_t GetStepTarget() const { return stepTarget_; }

private:
    [[nodiscard]] int Move(bool forward);
    // FindBlobOffset; `reached` tells whether a blob at or after t was met.
    [[nodiscard]] int FindBlobOffset(uint32_t start, uint32_t forward, int64_t t, uint32_t& offset, bool& reached);
    // `notAfter`: backward only, see FindPrevKeyBlobAtOrBefore; null: any key frame.
    [[nodiscard]] int FindKeyBlob(uint32_t offset, bool forward, const int64_t* notAfter = nullptr);
    // Step b of a move: the linked block becomes current. 0 entered; the chain's end code; or a
    // file code (the attempt failed).
    [[nodiscard]] int EnterLinkedBlock(bool forward);
    // Forward from the block's last blob as it was when it became current: the position becomes
    // the blob the writer named after it since, if any.
    bool FollowNamedSuccessor();
    // Step c of a move. 0: load the position; the chain's end code; 1: no progress (the move ends);
    // another code: the attempt failed.
    [[nodiscard]] int StepKeyFrame(bool forward);
    // Step d of a move: the blob at the position becomes current. 0 or a code (reported).
    [[nodiscard]] int LoadCurrent();
    bool PositionUsable(uint32_t position) const;
    // The offset lies between the first and the last record the .bdt header just read names.
    // Readers never go beyond: what follows is a batch in progress or the remains of one.
    bool IsNamed(uint32_t offset) const;
    // LoadCurrent: the position lies beyond the records the header names.
    static constexpr int kResultNotNamed = -2;
    // LoadCurrent: the record at the position is damaged (reported); damagedFrom_ says where the
    // search for the next intact record starts.
    static constexpr int kResultDamaged = -3;

    // ---- damaged records (the .bdt header just read names the records searched) ----
    // Reports `code` for the record at `offset` of the current block unless a report was made for
    // it already (or the reader is probing quietly).
    void ReportDamage(uint32_t code, uint32_t offset, int line);
    // The record header at `offset`, read and checked without a report: size 77, counts within
    // their limits, this stream's, named by the .bdt header and lying inside the block.
    bool ProbeHeader(uint32_t offset, RecordHeader& out);
    // The first-record offsets of the batches the .bdx names (none when it cannot be read).
    void IndexStarts(std::vector<uint32_t>& starts);
    // The first intact-looking record after `after` (before `before`) in the block: see the file
    // comment. False when none is left in the block.
    bool FindIntactAfter(uint32_t after, uint32_t& found);
    // The first offset in [from, to) where a whole record of this stream lies (its header, its
    // links running the right way, its sections checking out, ending by `to` unless `to` lies
    // past the last named record), found by the bytes its header begins with.
    bool ScanForRecord(uint32_t from, uint32_t to, uint32_t& found);
    bool FindIntactBefore(uint32_t before, uint32_t& found);
    // Both, after reading the .bdt header again; false unless the header is this stream's.
    bool Resync(bool forward, uint32_t from, uint32_t& to);
    // Forward (backward) from the current blob whose link leads nowhere although the header names
    // records after (before) it: the position becomes the next intact record. False otherwise.
    bool SkipBrokenLink(bool forward);
    // The code an invalid blob is reported with (100019 while the writer reuses blocks, else 100020).
    int InvalidCode() const;
    // Moves to another block of the same volume (paths rebuilt, BlockChanged raised).
    void SetBlockId(BlockId blockId);

    // The data file of the current block, opened unless it already is.
    [[nodiscard]] int OpenData();
    // Reads the .bdt header from the file (a positioned read) and checks it.
    [[nodiscard]] int CheckDataHeader();
    // The .bdt header in memory may stand for the one on disk (see the file comment).
    // `mayKeep`: the reader has a root, whose block-change count tells when to read again.
    bool HeaderStillCurrent(bool mayKeep) const;
    // A header of the block's owner that names no record yet (both entries none): it passes the
    // header check, and a move or key-frame search along a link to it ends the chain there.
    static bool NamesNothing(const BlockFileHeader& header);
    // The current blob's bytes from the window (read again when the blob lies outside it), or
    // null when the window cannot serve it.
    const uint8_t* WindowRecord(bool mayKeep);
    // Reads the window at `start`: `seekSize` bytes for a search, else the next size of a reader
    // that steps. `keepTail`: `start` is a blob that crosses the end of the window, which still
    // serves; the bytes of it the window holds move to the front and only what follows is read.
    bool FillWindow(uint32_t start, uint32_t seekSize = 0, bool keepTail = false);
    // The window holds `bytes` from `offset` of a record the header named (not the last).
    bool WindowHolds(uint32_t offset, uint32_t bytes) const;
    // ReadRecordAt from the window: the record header at `offset` and its descriptors, when the
    // window holds them.
    bool WalkFromWindow(uint32_t offset);
    bool WindowUsable(bool mayKeep) const;
    // Reads the record header at `offset`, with the bytes of its Section1 descriptors as far as
    // they follow; the offset must lie in the block. `walked`: the record may come from the
    // records the searches read before (see walked_).
    [[nodiscard]] int ReadRecordAt(uint32_t offset, bool walked = true);
    // The searches may keep the records they read from now on (the reader has a root).
    void BeginWalk();
    // The Section1 descriptors of the record just read by ReadRecordAt.
    [[nodiscard]] int ReadDescriptors();
    // The record just read belongs to this stream.
    bool IsOwnRecord() const;
    bool IsOwnHeader(const BlockFileHeader& header) const;
    // Key frame test on the record and descriptors just read.
    bool IsKeyRecord() const;
    int StorageKindNow() const;
    // The block allocator, or null once the root that owned it was uninitialised.
    SchemaManager* Allocator() const;
    int InvalidBlobCode();
    // The steps of ReadBlob: whether the current blob can be handed back (0, or ReadBlob's code),
    // and the mask bits of the sections the choices copy.
    int CheckCurrentBlob();
    uint32_t SectionsToCopy() const;
    void Report(uint32_t code, const std::wstring& path, int line) const;

    RootServices* database_;
    ErrorHandler* errorHandler_;
    StreamId stream_;
    int withSection2_ = 0;
    int withSection3_ = 0;
    int section3Only_ = 0;
    int keyFrameStep_ = 0;
    int64_t stepTarget_ = 0;
    uint64_t stepInterval_ = 0;
    int64_t keyTime_ = 0;
    VolumeInfo volume_;
    BlockId blockId_ = kNoBlock;
    std::wstring dataFolder_;
    std::wstring dataPath_;
    std::wstring indexPath_;
    int blockChanged_ = 1;
    BlobDataFileIo dataFile_;
    BlobIndexFileIo indexFile_;
    // The .bdt header in memory was read from the open file, when the block-change count stood
    // at headerChanges_.
    bool headerKnown_ = false;
    uint64_t headerChanges_ = 0;
    // What ReadRecordAt read: the record header and up to ten Section1 descriptors.
    std::array<uint8_t, kRecordHeaderSize + kMaxSection1Count * kSection1DescriptorSize> walk_{};
    uint32_t walkBytes_ = 0;
    uint32_t walkOffset_ = kNoPosition;  // where the record ReadRecordAt read lies
    // What the searches' walks read of the records the .bdt header named (the last one excepted:
    // its next link is patched when the writer goes on), kept while the block-change count stands
    // where it stood when they were read, so that a search after a search (the key frame before the
    // blob found for a time) reads each record once. Dropped with the file.
    struct WalkedRecord {
        uint32_t bytes = 0;
        std::array<uint8_t, kRecordHeaderSize + kMaxSection1Count * kSection1DescriptorSize> data{};
    };
    static constexpr size_t kMaxWalked = 256;
    std::vector<WalkedRecord> walked_;
    std::unordered_map<uint32_t, uint32_t> walkedAt_;  // offset -> walked_ index
    uint64_t walkedChanges_ = 0;
    bool walkKeeps_ = false;  // for the search under way
    std::array<Section1Descriptor, kMaxSection1Count> walkSection1_;
    uint32_t walkSection1Count_ = 0;
    // Body bytes read together with a record's header: the smaller of the last two bodies and a
    // quarter more, at least kMinReadAhead.
    static constexpr uint32_t kMinReadAhead = 4096;
    static constexpr uint32_t kMaxReadAhead = 1u << 20;
    uint32_t readAhead_ = kMinReadAhead;
    uint32_t lastBody_ = 0;
    // A window of the data file read in one piece, from which blobs the header named when it was
    // read are taken while the block-change count stands where it stood when it was read.
    static constexpr uint32_t kWindowBytes = 128u << 10;
    static constexpr uint32_t kFirstWindowBytes = 16u << 10;
    // The window a search reads at the start of its walk.
    static constexpr uint32_t kSeekWindowBytes = 512u << 10;
    uint32_t seekEnd_ = kNoPosition;  // left by FindIndexOffset: where the next entry's records begin
    uint32_t windowSize_ = kFirstWindowBytes;  // of the next fill: doubles up to kWindowBytes
    SerialBuffer window_;
    uint32_t windowStart_ = 0;
    uint32_t windowEnd_ = 0;   // 0: empty
    uint32_t windowLast_ = 0;  // the last record the header named when the window was read
    uint64_t windowChanges_ = 0;
    RecordHeader currentHeader_;
    std::array<Section1Descriptor, kMaxSection1Count> currentSection1_;
    uint32_t currentSection1Count_ = 0;
    uint32_t position_ = kNoPosition;
    int notOpened_ = 1;
    SerialBuffer payload_;  // a blob read from the file: its record header, then its sections
    const uint8_t* blob_ = nullptr;  // the current blob: in payload_ or in window_
    int finished_ = 0;
    uint16_t frameKind_ = 0;
    int overwritten_ = 0;
    SchemaManager* schemaManager_;
    int hasBlob_ = 0;
    uint32_t blobOffset_ = kNoPosition;
    // What the load of the current blob read of its sections (into payload_).
    enum BodyState { kBodyNone, kBodyRead, kBodyShort, kBodyInvalid, kBodyNoMemory };
    BodyState bodyState_ = kBodyNone;
    std::set<BlockId> linkedBlocks_;  // entered along links since the last SetLocation
    // Damaged records reported: (volume, block, offset).
    std::set<std::tuple<Guid, BlockId, uint32_t>> reportedDamage_;
    bool quiet_ = false;                // probes report nothing
    // The record whose link led to the position (LoadCurrent checks that the record there links
    // back to it); none when the position came from a search or a block's header.
    uint32_t expectLink_ = kNoPosition;
    uint32_t damagedFrom_ = kNoPosition;  // left by LoadCurrent with kResultDamaged
    bool rootsAllocator_;              // the allocator is the root's
};

}  // namespace Drovik::Corvane
