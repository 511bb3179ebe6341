#include "Platform/Database/Impl/Archive/CvnArchiver.h"

#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "Platform/Bases/Md5.h"
#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Archive/CvnArchivePieceDigests.h"
#include "Platform/Database/Impl/Archive/CvnArchiveRestore.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

constexpr uint32_t kIdleWaitMs = 1000;         // a round at least this often
constexpr uint64_t kRetentionEveryMs = 10000;  // archive retention at most this often
constexpr uint64_t kMaxObjectBytes = uint64_t{1} << 31;
constexpr size_t kUploadWorkers = 4;           // blocks uploaded at once

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring StreamText(const StreamId& stream) {
    return stream.guid.ToString(1) + L"/" + std::to_wstring(static_cast<int>(stream.channel));
}

bool Md5Of(const std::vector<uint8_t>& bytes, uint8_t out[16]) {
    uint8_t digest[16];
    if (!Md5Digest(bytes.data(), bytes.size(), digest)) return false;
    std::memcpy(out, digest, 16);
    return true;
}

std::string Hex(const uint8_t* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

// Whether the store's ETag is the checksum of `bytes`: the MD5 in hex for an object sent whole. For
// one sent in parts it is "<MD5 of the parts' MD5s>-<parts>": the client has compared it with the
// MD5s of the parts it cut from these very bytes before its Put answered 0 (and the store checked
// every part against its Content-MD5), so only its form is checked here unless `recompute`.
bool EtagMatches(const std::string& etagIn, const std::vector<uint8_t>& bytes, const uint8_t md5[16],
                 bool recompute) {
    std::string etag;
    for (char c : etagIn)
        if (c != '"') etag += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    const size_t dash = etag.find('-');
    if (dash == std::string::npos) return etag == Hex(md5, 16);
    if (!recompute) return dash == 32 && std::strtoul(etag.c_str() + dash + 1, nullptr, 10) > 0;
    const unsigned long parts = std::strtoul(etag.c_str() + dash + 1, nullptr, 10);
    if (parts == 0 || bytes.empty()) return false;
    // Part sizes the clients use are whole MiB; the one that gives this many parts is tried.
    for (uint64_t mib = 5; mib <= 512; ++mib) {
        const uint64_t part = mib << 20;
        if ((bytes.size() + part - 1) / part != parts) continue;
        std::vector<uint8_t> joined;
        for (uint64_t at = 0; at < bytes.size(); at += part) {
            const std::vector<uint8_t> piece(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(bytes.size(), at + part)));
            uint8_t d[16];
            if (!Md5Of(piece, d)) return false;
            joined.insert(joined.end(), d, d + 16);
        }
        uint8_t whole[16];
        if (Md5Of(joined, whole) && etag.substr(0, dash) == Hex(whole, 16)) return true;
    }
    return false;
}

// The used part of a block file: the header and everything up to the end of its last record
// (.bdt) or entry (.bdx, .btl). `present` false when the file does not exist (a block without a
// timeline file). kResultOk, kResultOpenFailed, kResultShortFile or kResultBadHeader (the header
// names another stream or block, or its offsets lie outside the file).
int ReadUsedPart(const std::wstring& path, bool isData, const StreamId& stream, BlockId blockId,
                 std::vector<uint8_t>& out, bool& present) {
    present = false;
    if (FileSys::IsExistFile(path) == 0) return kResultOk;
    FileIo file;
    if (file.Open(path, kAccessRead, kShareReadWrite, kOpenExisting) == 0) return kResultOpenFailed;
    present = true;
    const int64_t size = file.GetFileSize();
    BlockFileHeader h;
    if (size < static_cast<int64_t>(sizeof h) || file.ReadAt(&h, sizeof h, 0) != sizeof h) return kResultShortFile;
    if (StreamId(Guid::FromBytes(h.streamGuid), h.streamChannel).Compare(stream) != 0 || h.blockId != blockId)
        return kResultBadHeader;
    uint64_t used = sizeof h;
    if (h.lastEntry >= 0) {
        if (h.lastEntry < static_cast<int32_t>(sizeof h)) return kResultBadHeader;
        if (isData) {
            RecordHeader r;
            if (h.lastEntry + static_cast<int64_t>(sizeof r) > size ||
                file.ReadAt(&r, sizeof r, h.lastEntry) != sizeof r)
                return kResultBadHeader;
            used = uint64_t(h.lastEntry) + sizeof r + uint64_t(r.section1Size) + r.section2Size + r.section3Size;
        } else {
            used = uint64_t(h.lastEntry) + kIndexEntrySize;
        }
    }
    if (used > static_cast<uint64_t>(size) || used > kMaxObjectBytes) return kResultBadHeader;
    out.resize(static_cast<size_t>(used));
    if (file.ReadAt(out.data(), static_cast<uint32_t>(used), 0) != used) return kResultShortFile;
    return kResultOk;
}

}  // namespace

int ArchiveResultOfStore(int code) {
    switch (code) {
        case 0: return kResultOk;
        case ObjectStore::kUnreachable: return kResultArchiveUnreachable;
        case ObjectStore::kDenied: return kResultArchiveDenied;
        case ObjectStore::kNotFound: return kResultArchiveNoBucket;
        case ObjectStore::kMismatch: return kResultArchiveMismatch;
        case ObjectStore::kNotBuiltIn: return kResultArchiveNotBuiltIn;
        default: return kResultArchiveBadAnswer;
    }
}

Archiver::Archiver(RootServices* root, ErrorHandler* errorHandler)
    : root_(root),
      errorHandler_(errorHandler),
      factory_(static_cast<int (*)(const ArchiveTarget&, std::unique_ptr<ObjectStore>*)>(&MakeObjectStore)) {
    wake_.Create(0, 0);
    roundDone_.Create(1, 0);
    thread_.SetThreadHandler(this);
    if (root_ != nullptr && root_->GetSchemaManager() != nullptr)
        root_->GetSchemaManager()->SetBlockLeavingListener(this);
}

Archiver::~Archiver() {
    if (root_ != nullptr && root_->GetSchemaManager() != nullptr)
        root_->GetSchemaManager()->SetBlockLeavingListener(nullptr);
    wake_.Set();
    if (thread_.StopThread(stopBoundMs_.load(), 1) == 0) {
        // The store's client is inside a request that outlasts the bound; its timeouts end it.
        CVN_LOG(2, L"the archiver thread did not stop within %u ms; waiting for it.", stopBoundMs_.load());
        thread_.StopThread(kInfinite, 1);
    }
    ReportLost();  // blocks that left while the thread was stopping
    if (root_ != nullptr) root_->OnChildDestroyed(static_cast<Archive*>(this));
}

// ---- Archive ----------------------------------------------------------------------------------------

int Archiver::SetTarget(const ArchiveSettings& s) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (s.endpoint.empty() || s.bucket.empty()) return kResultInvalidArgument;
    ArchiveTarget target;
    target.endpoint = s.endpoint;
    target.bucket = s.bucket;
    target.region = s.region.empty() ? "us-east-1" : s.region;
    target.accessKey = s.accessKey;
    target.secretKey = s.secretKey;
    target.pathStyle = s.pathStyle != 0;
    ObjectStoreFactory factory = nullptr;
    {
        CsLocker hold(lock_);
        factory = factory_;
    }
    if (factory == nullptr) return kResultArchiveNotBuiltIn;
    std::unique_ptr<ObjectStore> store;
    const int made = factory(target, &store);
    if (made != kResultOk || store == nullptr)
        return made == ObjectStore::kNotBuiltIn || made == kResultOk ? kResultArchiveNotBuiltIn : ArchiveResultOfStore(made);
    const bool readOnly = root_ != nullptr && IsReadOnlyMode(root_->GetDatabaseMode());
    std::string why;
    // A root that only reads never creates the bucket: it asks whether the bucket answers.
    std::vector<ObjectInfo> probe;
    const int bucket = ArchiveResultOfStore(readOnly ? store->List(ArchiveCatalogue::ArchivePrefix() + "-", &probe, &why)
                                                     : store->EnsureBucket(&why));
    {
        CsLocker hold(lock_);
        target_ = target;
        hasTarget_ = true;
        ++targetGeneration_;
        reportedError_ = bucket;  // the caller hears this one; the thread reports a new one
    }
    if (bucket != kResultOk)
        CVN_LOG(2, L"the archive bucket %s at %s cannot be used: %s", Wide(target.bucket).c_str(),
                Wide(target.endpoint).c_str(), Wide(why).c_str());
    // The catalogues before the first block leaves: a reuse is checked against them.
    if (bucket == kResultOk || !readOnly) LoadCatalogues(*store);
    if (readOnly) {
        // No thread: what is archived and what is not is read once, here.
        // A reader elsewhere: the archives of the bucket's other stores, through their mirrors.
        if (bucket == kResultOk) (void)LoadMirrors();
        (void)Scan();
        return bucket;
    }
    if (thread_.IsThreadRunning() == 0 && thread_.StartThread(0) == 0) return kResultFailed;
    wake_.Set();
    return bucket;
}

int Archiver::ClearTarget() {
    CsLocker hold(lock_);
    hasTarget_ = false;
    ++targetGeneration_;
    return kResultOk;
}

int Archiver::SetRetentionTime(uint64_t value) {
    {
        CsLocker hold(lock_);
        retentionMs_ = value;
        archiveCutoff_ = INT64_MIN;
    }
    lastRetentionMs_.store(0);
    wake_.Set();
    return kResultOk;
}

int Archiver::GetRetentionTime(uint64_t* out) {
    if (out == nullptr) return kResultInvalidArgument;
    CsLocker hold(lock_);
    *out = retentionMs_;
    return kResultOk;
}

uint64_t Archiver::GetStreamCount() {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    // Every stream the volumes hold has a status, archived or not.
    std::set<StreamId> recorded;
    if (SchemaManager* sm = root_ != nullptr ? root_->GetSchemaManager() : nullptr; sm != nullptr)
        (void)sm->GetStreams(recorded);
    CsLocker hold(lock_);
    std::map<StreamId, ArchiveStreamStatus> status;
    for (const StreamId& stream : recorded) status[stream].stream = stream;
    for (const auto& [volume, va] : volumes_) {
        for (const StreamId& stream : va.catalogue->Streams()) {
            ArchiveStreamStatus& st = status[stream];
            st.stream = stream;
            for (const ArchivedBlock& b : va.catalogue->ListStream(stream, std::numeric_limits<int64_t>::min(),
                                                                   std::numeric_limits<int64_t>::max())) {
                ++st.archivedBlocks;
                st.archivedBytes += b.Bytes();
                if (st.archivedBegin == 0 || b.begin < st.archivedBegin) st.archivedBegin = b.begin;
                if (st.archivedEnd == 0 || b.end > st.archivedEnd) st.archivedEnd = b.end;
            }
        }
    }
    for (const auto& [stream, counts] : streams_) {
        ArchiveStreamStatus& st = status[stream];
        st.stream = stream;
        st.pendingBlocks = counts.pendingBlocks;
        st.pendingBytes = counts.pendingBytes;
        st.lostBlocks = counts.lostBlocks;
    }
    snapshot_.clear();
    for (auto& [stream, st] : status) snapshot_.push_back(st);
    return snapshot_.size();
}

int Archiver::GetStreamStatus(uint64_t index, ArchiveStreamStatus& out) {
    CsLocker hold(lock_);
    if (index >= snapshot_.size()) return kResultInvalidArgument;
    out = snapshot_[static_cast<size_t>(index)];
    return kResultOk;
}

int Archiver::RestoreBlocks(const StreamId& stream, int64_t begin, int64_t end, uint64_t* restored) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (restored != nullptr) *restored = 0;
    if (begin > end) return kResultInvalidArgument;
    ArchiveTarget target;
    ObjectStoreFactory factory = nullptr;
    {
        CsLocker hold(lock_);
        if (!hasTarget_) return kResultArchiveNoTarget;
        target = target_;
        factory = factory_;
    }
    std::unique_ptr<ObjectStore> store;
    if (factory == nullptr || factory(target, &store) != kResultOk || store == nullptr) return kResultArchiveNotBuiltIn;
    ArchiveRestore restore(root_, errorHandler_);
    return restore.Run(*store, ListArchived(stream, begin, end), stream, restored);
}

// ---- the writer's side ------------------------------------------------------------------------------

void Archiver::OnBlockLeaving(const Guid& volumeId, const SchemaEntry& entry, int freed) {
    const StreamId stream(Guid::FromBytes(entry.streamGuid), entry.streamChannel);
    {
        CsLocker hold(lock_);
        if (!hasTarget_ || entry.endTime < archiveCutoff_) return;
        auto it = volumes_.find(volumeId);
        if (it != volumes_.end() && it->second.catalogue->IsArchived(stream, entry.blockId, entry.beginTime, entry.endTime))
            return;
        ArchiveLostBlock lost;
        lost.stream = stream;
        lost.volumeId = volumeId;
        lost.blockId = entry.blockId;
        lost.begin = entry.beginTime;
        lost.end = entry.endTime;
        lost.freed = freed != 0 ? 1 : 0;
        // Decided by the thread: an upload in flight may still confirm the block (its bytes were
        // read before the reuse), and a volume's catalogue may not be loaded yet.
        lost_.push_back(lost);
    }
    // The report goes out on the archiver's thread: observers are never called under the
    // block allocator's lock.
    wake_.Set();
}

void Archiver::ReportLost() {
    std::vector<ArchiveLostBlock> lost;
    {
        CsLocker hold(lock_);
        for (const ArchiveLostBlock& b : lost_) {
            auto it = volumes_.find(b.volumeId);
            if (it != volumes_.end() && it->second.catalogue->IsArchived(b.stream, b.blockId, b.begin, b.end)) continue;
            lost.push_back(b);
            ++streams_[b.stream].lostBlocks;
            ++counters_.lostBlocks;
        }
        lost_.clear();
    }
    for (const ArchiveLostBlock& b : lost) {
        CVN_LOG(2, L"block %08x of stream %s on volume %s %s before it was archived; its records are lost. (%lld..%lld)",
                b.blockId, StreamText(b.stream).c_str(), b.volumeId.ToString(1).c_str(),
                b.freed ? L"was freed by retention" : L"was reused by recording", static_cast<long long>(b.begin),
                static_cast<long long>(b.end));
        CVN_REPORT_ERROR(errorHandler_, kResultArchiveBlockLost, reinterpret_cast<uint64_t>(&b));
    }
}

// ---- for the root, the reader and tests -------------------------------------------------------------

void Archiver::Wake() { wake_.Set(); }

bool Archiver::GetTarget(ArchiveTarget* out) const {
    CsLocker hold(lock_);
    if (!hasTarget_) return false;
    if (out != nullptr) *out = target_;
    return true;
}

std::vector<ArchivedBlock> Archiver::ListArchived(const StreamId& stream, int64_t from, int64_t to) {
    std::vector<ArchivedBlock> out;
    {
        CsLocker hold(lock_);
        for (const auto& [volume, va] : volumes_) {
            std::vector<ArchivedBlock> part = va.catalogue->ListStream(stream, from, to);
            out.insert(out.end(), part.begin(), part.end());
        }
    }
    ArchiveCatalogue::DropSuperseded(out);
    return out;
}

int Archiver::LoadMirrors() {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    ArchiveTarget target;
    ObjectStoreFactory factory = nullptr;
    {
        CsLocker hold(lock_);
        if (!hasTarget_) return kResultArchiveNoTarget;
        target = target_;
        factory = factory_;
    }
    std::unique_ptr<ObjectStore> store;
    if (factory == nullptr || factory(target, &store) != kResultOk || store == nullptr) return kResultArchiveNotBuiltIn;
    std::vector<ObjectInfo> objects;
    std::string why;
    if (int rc = store->List(ArchiveCatalogue::ArchivePrefix(), &objects, &why); rc != 0)
        return ArchiveResultOfStore(rc);
    const std::string suffix = "/Archive.cat";
    for (const ObjectInfo& o : objects) {
        if (o.key.size() < suffix.size() || o.key.compare(o.key.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::vector<uint8_t> image;
        if (int rc = store->Get(o.key, 0, 0, &image, &why); rc != 0) return ArchiveResultOfStore(rc);
        auto catalogue = std::make_unique<ArchiveCatalogue>(Guid::None());
        if (catalogue->LoadImage(image) != kResultOk) {
            CVN_LOG(2, L"the archive catalogue %s in the store is damaged; it is passed over.", Wide(o.key).c_str());
            CVN_REPORT_ERROR(errorHandler_, kResultArchiveCatalogueDamaged, 0);
            continue;
        }
        CsLocker hold(lock_);
        const Guid volume = catalogue->VolumeId();
        auto it = volumes_.find(volume);
        if (it != volumes_.end() && it->second.local) continue;  // our own volume: the file is the truth
        VolumeArchive va;
        va.catalogue = std::move(catalogue);
        va.local = false;
        volumes_[volume] = std::move(va);
    }
    return kResultOk;
}

ObjectStoreFactory Archiver::GetStoreFactory() const {
    CsLocker hold(lock_);
    return factory_;
}

void Archiver::SetStoreFactory(ObjectStoreFactory factory) {
    CsLocker hold(lock_);
    factory_ = factory;
}

void Archiver::SetBackoff(uint32_t firstMs, uint32_t maxMs) {
    backoffFirstMs_ = std::max<uint32_t>(1, firstMs);
    backoffMaxMs_ = std::max(backoffFirstMs_.load(), maxMs);
}

Archiver::Counters Archiver::GetCounters() const {
    CsLocker hold(lock_);
    return counters_;
}

bool Archiver::WaitRound(uint32_t ms) {
    roundDone_.Reset();
    return roundDone_.Wait(ms) != 0;
}

// ---- the thread -------------------------------------------------------------------------------------

int Archiver::OnThreadHandlerEntry(Thread& thread) {
    CVN_LOG(4, L"the archiver thread starts.");
    std::unique_ptr<ObjectStore> store;
    uint64_t storeGeneration = ~uint64_t{0};
    bool bucketReady = false;
    uint32_t backoff = 0;
    while (thread.IsStopThread(0) == 0) {
        ReportLost();
        ArchiveTarget target;
        ObjectStoreFactory factory = nullptr;
        bool hasTarget = false;
        uint64_t generation = 0;
        {
            CsLocker hold(lock_);
            hasTarget = hasTarget_;
            target = target_;
            factory = factory_;
            generation = targetGeneration_;
        }
        int rc = kResultArchiveNoTarget;
        if (hasTarget) {
            if (generation != storeGeneration) {
                store.reset();
                helpers_.clear();
                bucketReady = false;
                storeGeneration = generation;
                if (factory != nullptr) (void)factory(target, &store);
            }
            rc = store != nullptr ? Round(*store, thread, bucketReady) : kResultArchiveNotBuiltIn;
        }
        {
            CsLocker hold(lock_);
            ++counters_.rounds;
            counters_.lastError = rc == kResultArchiveNoTarget ? 0 : rc;
            if (rc == kResultOk) reportedError_ = 0;
        }
        roundDone_.Set();
        if (rc == kResultOk || rc == kResultArchiveNoTarget) {
            backoff = 0;
        } else {
            backoff = backoff == 0 ? backoffFirstMs_.load() : std::min(backoff * 2, backoffMaxMs_.load());
        }
        wake_.Wait(backoff != 0 ? backoff : kIdleWaitMs);
    }
    ReportLost();
    CVN_LOG(4, L"the archiver thread ends.");
    return 0;
}

void Archiver::ReportFailure(int code, const std::string& why) {
    {
        CsLocker hold(lock_);
        ++counters_.failures;
        if (reportedError_ == code) return;  // the same failure goes on: reported once
        reportedError_ = code;
    }
    CVN_LOG(3, L"archiving falls behind: %s (%s); it is retried.", ResultString(static_cast<uint32_t>(code)),
            Wide(why).c_str());
    CVN_REPORT_ERROR(errorHandler_, static_cast<uint32_t>(code), 0);
}

int Archiver::Round(ObjectStore& store, Thread& thread, bool& bucketReady) {
    std::string why;
    // The catalogues and the scan first: what is behind is known while the store is away too.
    LoadCatalogues(store);
    const std::vector<Candidate> candidates = Scan();
    if (!bucketReady) {
        const int rc = ArchiveResultOfStore(store.EnsureBucket(&why));
        if (rc != kResultOk) {
            ReportFailure(rc, why);
            return rc;
        }
        bucketReady = true;
    }
    if (const int rc = DeleteOrphans(store); rc != kResultOk) return rc;
    if (const int rc = UploadAll(store, thread, candidates); rc != kResultOk) return rc;
    if (const int rc = UploadMirrors(store); rc != kResultOk) return rc;
    {
        // Every mirror is current: the objects of superseded copies are named nowhere now.
        CsLocker hold(lock_);
        orphans_.insert(superseded_.begin(), superseded_.end());
        superseded_.clear();
    }
    if (const int rc = DeleteOrphans(store); rc != kResultOk) return rc;
    return ApplyRetention(store);
}

int Archiver::UploadAll(ObjectStore& store, Thread& thread, const std::vector<Candidate>& candidates) {
    // Several blocks go up at once, each on a connection of its own, taken oldest first from
    // the list; the first failure ends the round once the uploads in flight are done.
    const size_t workers = std::min<size_t>(kUploadWorkers, candidates.size());
    if (workers == 0) return kResultOk;
    ArchiveTarget target;
    ObjectStoreFactory factory = nullptr;
    {
        CsLocker hold(lock_);
        target = target_;
        factory = factory_;
    }
    while (helpers_.size() + 1 < workers && factory != nullptr) {
        std::unique_ptr<ObjectStore> helper;
        if (factory(target, &helper) != kResultOk || helper == nullptr) break;
        helpers_.push_back(std::move(helper));
    }
    std::atomic<size_t> next{0};
    std::atomic<int> failed{kResultOk};
    auto work = [&](ObjectStore& s) {
        for (;;) {
            if (failed.load() != kResultOk || thread.IsStopThread(0) != 0) return;  // in flight: no entry
            const size_t i = next.fetch_add(1);
            if (i >= candidates.size()) return;
            if (const int rc = UploadBlock(s, candidates[i]); rc != kResultOk) {
                int none = kResultOk;
                failed.compare_exchange_strong(none, rc);
                return;
            }
        }
    };
    // The helpers work in the file environment of this thread (the root's).
    FileEnv* const env = FileEnv::Bound();
    std::vector<std::thread> threads;
    for (size_t k = 0; k + 1 < workers && k < helpers_.size(); ++k) {
        ObjectStore* helper = helpers_[k].get();
        threads.emplace_back([&work, env, helper] {
            const FileEnvScope scope(env);
            work(*helper);
        });
    }
    const uint64_t started = timer_ms();
    work(store);
    for (std::thread& t : threads) t.join();
    {
        CsLocker hold(lock_);
        counters_.uploadMs += timer_ms() - started;
    }
    ReportLost();
    return failed.load();
}

ArchiveCatalogue* Archiver::CatalogueOf(const Guid& volumeId, std::wstring* path) {
    CsLocker hold(lock_);
    auto it = volumes_.find(volumeId);
    if (it == volumes_.end() || !it->second.local) return nullptr;
    if (path != nullptr) *path = it->second.path;
    return it->second.catalogue.get();  // lives as long as the archiver: volumes are never dropped
}

void Archiver::LoadCatalogues(ObjectStore& store) {
    SchemaManager* sm = root_ != nullptr ? root_->GetSchemaManager() : nullptr;
    if (sm == nullptr) return;
    std::set<Guid> ids;
    sm->GetVolumeIds(ids);
    const StorageKind kind = StorageKindOfMode(root_->GetDatabaseMode());
    for (const Guid& id : ids) {
        {
            CsLocker hold(lock_);
            auto it = volumes_.find(id);
            if (it != volumes_.end() && it->second.local) continue;
        }
        std::wstring volumePath;
        std::wstring path;
        if (!sm->GetVolumePath(id, volumePath) || !ArchiveCatalogue::BuildPath(kind, volumePath, path)) continue;
        auto catalogue = std::make_unique<ArchiveCatalogue>(id);
        const int rc = catalogue->Load(path);
        bool mirrorDirty = false;
        if (rc != kResultOk) {
            // The file is torn or damaged: the mirror in the store is the copy to go on with.
            std::vector<uint8_t> image;
            std::string why;
            auto fromMirror = std::make_unique<ArchiveCatalogue>(id);
            const int got = store.Get(ArchiveCatalogue::MirrorKey(id), 0, 0, &image, &why);
            if (got == ObjectStore::kUnreachable) continue;  // the mirror is asked again next round
            CVN_LOG(2, L"the archive catalogue %s is damaged (%u); its copy in the store is read.", path.c_str(),
                    static_cast<unsigned>(rc));
            CVN_REPORT_ERROR(errorHandler_, kResultArchiveCatalogueDamaged, reinterpret_cast<uint64_t>(&path));
            if (got == 0 && fromMirror->LoadImage(image) == kResultOk && fromMirror->VolumeId() == id)
                catalogue = std::move(fromMirror);
            else
                catalogue = std::make_unique<ArchiveCatalogue>(id);
            if (!IsReadOnlyMode(root_->GetDatabaseMode()) && catalogue->Save(path) != kResultOk)
                CVN_LOG(2, L"the archive catalogue %s cannot be written.", path.c_str());
            mirrorDirty = true;
        }
        CsLocker hold(lock_);
        // Another thread may have loaded it meanwhile: the first one stays (it may be in use).
        if (auto it = volumes_.find(id); it != volumes_.end() && it->second.local) continue;
        VolumeArchive va;
        va.catalogue = std::move(catalogue);
        va.path = path;
        va.mirrorDirty = mirrorDirty;
        volumes_[id] = std::move(va);
    }
}

std::vector<Archiver::Candidate> Archiver::Scan() {
    std::vector<Candidate> out;
    SchemaManager* sm = root_->GetSchemaManager();
    std::set<Guid> ids;
    sm->GetVolumeIds(ids);
    int64_t cutoff = INT64_MIN;
    {
        CsLocker hold(lock_);
        cutoff = archiveCutoff_;
    }
    const uint64_t now = timer_ms();
    const uint64_t settle = settleMs_.load();
    std::set<std::pair<Guid, BlockId>> newestSeen;
    for (const Guid& id : ids) {
        ArchiveCatalogue* catalogue = CatalogueOf(id, nullptr);
        if (catalogue == nullptr) continue;
        CsLocker hold(sm->GetLock());
        Schema* schema = sm->FindSchema(id);
        if (schema == nullptr || !schema->IsLoaded()) continue;
        const std::wstring dataFolder = schema->GetDataFolder();
        for (uint32_t i = 0; i < schema->GetEntryCount(); ++i) {
            const SchemaEntry* e = schema->GetEntryAt(i);
            if (e == nullptr || Schema::IsFreeEntry(*e) || (e->beginTime == 0 && e->endTime == 0)) continue;
            const StreamId stream(Guid::FromBytes(e->streamGuid), e->streamChannel);
            BlockId newest = kNoBlock;
            const bool isNewest = schema->GetNewestBlockId(stream, newest) && newest == e->blockId;
            if (isNewest) {
                // Recording may still write it: it goes up once its end has stood still long enough.
                // Copied out of the packed entry: a pair's constructor takes its values by reference.
                const BlockId blockId = e->blockId;
                const int64_t end = e->endTime;
                const std::pair<Guid, BlockId> key(id, blockId);
                newestSeen.insert(key);
                CsLocker hold(lock_);
                auto [it, added] = quiet_.try_emplace(key, Quiet{end, now});
                if (!added && it->second.end != end) it->second = Quiet{end, now};
                if (now - it->second.sinceMs < settle) continue;
            }
            if (e->endTime < cutoff) continue;  // the archive would delete it at once
            // Archiving needs no lock of the writer: the catalogue has its own.
            if (catalogue->IsArchived(stream, e->blockId, e->beginTime, e->endTime)) continue;
            Candidate c;
            c.volumeId = id;
            c.dataFolder = dataFolder;
            c.stream = stream;
            c.blockId = e->blockId;
            c.begin = e->beginTime;
            c.end = e->endTime;
            c.recordFlags = e->recordFlags;
            c.usedBytes = e->usedBytes;
            out.push_back(std::move(c));
        }
    }
    // Oldest first: the order in which recording reuses blocks.
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.begin < b.begin; });
    CsLocker hold(lock_);
    for (auto it = quiet_.begin(); it != quiet_.end();)
        it = newestSeen.count(it->first) != 0 ? std::next(it) : quiet_.erase(it);
    for (auto& [stream, counts] : streams_) counts.pendingBlocks = counts.pendingBytes = 0;
    for (const Candidate& c : out) {
        ++streams_[c.stream].pendingBlocks;
        streams_[c.stream].pendingBytes += c.usedBytes;
    }
    counters_.pendingBlocks = out.size();
    return out;
}

int Archiver::UploadBlock(ObjectStore& store, const Candidate& c) {
    SchemaManager* sm = root_->GetSchemaManager();
    BlockFilePaths paths;
    if (!paths.Build(c.dataFolder, c.blockId)) return kResultOk;
    const std::wstring* files[kArchiveFileCount] = {&paths.data, &paths.index, &paths.timeline};
    std::vector<uint8_t> bytes[kArchiveFileCount];
    ArchivedBlock block;
    block.volumeId = c.volumeId;
    block.stream = c.stream;
    block.blockId = c.blockId;
    block.begin = c.begin;
    block.end = c.end;
    block.recordFlags = c.recordFlags;
    for (int i = 0; i < kArchiveFileCount; ++i) {
        bool present = false;
        const int rc = ReadUsedPart(*files[i], i == kArchiveFileData, c.stream, c.blockId, bytes[i], present);
        if (rc != kResultOk || (!present && i != kArchiveFileTimeline)) {
            // Reused or changed since the scan, or damaged: the next scan looks again.
            CVN_LOG(3, L"block %08x of stream %s is not archived this round: %s (%s).", c.blockId,
                    StreamText(c.stream).c_str(), ResultString(static_cast<uint32_t>(rc)), files[i]->c_str());
            return kResultOk;
        }
        block.files[i].present = present;
        block.files[i].size = bytes[i].size();
        if (present && !Md5Of(bytes[i], block.files[i].md5)) return kResultArchiveNotBuiltIn;
    }
    // The bytes read are the block's as the scan saw it only when its entry is still the same.
    SchemaEntry now;
    if (!sm->GetBlockEntry(c.volumeId, c.blockId, now) ||
        StreamId(Guid::FromBytes(now.streamGuid), now.streamChannel).Compare(c.stream) != 0 ||
        now.beginTime != c.begin || now.endTime != c.end)
        return kResultOk;

    // The block's objects, then its piece digests: every one is confirmed before the entry that
    // names them is written, so a crash or failure in between leaves only unnamed objects.
    const std::vector<uint8_t>* present[kArchiveFileCount] = {};
    for (int i = 0; i < kArchiveFileCount; ++i)
        if (block.files[i].present) present[i] = &bytes[i];
    std::vector<uint8_t> pieces;
    uint8_t piecesMd5[16] = {};
    if (!ArchivePieceDigests::Image(present, &pieces) || !Md5Of(pieces, piecesMd5)) return kResultArchiveNotBuiltIn;
    const std::string piecesKey = ArchiveCatalogue::PiecesKey(c.volumeId, c.stream, c.blockId, c.begin, c.end);
    std::vector<std::string> sent;
    for (int i = 0; i <= kArchiveFileCount; ++i) {
        const bool digests = i == kArchiveFileCount;
        if (!digests && !block.files[i].present) continue;
        const std::string key =
            digests ? piecesKey : ArchiveCatalogue::ObjectKey(c.volumeId, c.stream, c.blockId, c.begin, c.end, i);
        const std::vector<uint8_t>& body = digests ? pieces : bytes[i];
        const uint8_t* md5 = digests ? piecesMd5 : block.files[i].md5;
        std::string etag;
        std::string why;
        int rc = store.Put(key, body.data(), body.size(), &etag, &why);
        if (rc == 0 && !EtagMatches(etag, body, md5, false)) {
            rc = ObjectStore::kMismatch;
            why = "the store keeps another checksum than the one of the bytes sent";
            std::string ignored;
            (void)store.Delete(key, &ignored);
        }
        sent.push_back(key);
        if (rc != 0) {
            // The objects of this block sent so far are named by no entry: they go unless the
            // block's next upload writes them again.
            {
                CsLocker hold(lock_);
                orphans_.insert(sent.begin(), sent.end());
            }
            const int code = ArchiveResultOfStore(rc);
            ReportFailure(code, why);
            return code;
        }
    }
    block.pieceDigests = true;
    {
        CsLocker hold(lock_);
        for (const std::string& key : sent) orphans_.erase(key);
    }
    std::wstring path;
    ArchiveCatalogue* catalogue = CatalogueOf(c.volumeId, &path);
    if (catalogue == nullptr) return kResultOk;
    block.archivedAt = NowMs();
    // A copy archived before recording went on into the block: replaced by this one, and its
    // objects deleted once this entry is durable.
    ArchivedBlock older;
    const bool supersedes = catalogue->Find(c.stream, c.blockId, c.begin, &older) && older.end != c.end;
    catalogue->Add(block);
    // The entry counts only once it is durable: a crash before this leaves the objects unnamed
    // and the block pending, and the next upload writes the same names again.
    int saved = kResultOk;
    {
        CsLocker hold(saveLock_);
        saved = catalogue->Save(path);
    }
    if (const int rc = saved; rc != kResultOk) {
        if (supersedes)
            catalogue->Add(older);  // the copy the file still names
        else
            catalogue->Remove(c.stream, c.blockId, c.begin);
        CVN_LOG(2, L"the archive catalogue %s cannot be written (%u).", path.c_str(), static_cast<unsigned>(rc));
        CVN_REPORT_ERROR(errorHandler_, static_cast<uint32_t>(rc), reinterpret_cast<uint64_t>(&path));
        return rc;
    }
    if (supersedes) {
        std::vector<std::string> keys;
        for (const ArchivedFile& f : older.files)
            if (f.present) keys.push_back(f.key);
        if (older.pieceDigests)
            keys.push_back(ArchiveCatalogue::PiecesKey(c.volumeId, older.stream, older.blockId, older.begin, older.end));
        // Named by no entry of the file from now on; the mirror still names them until it is
        // brought up to date, so they go only after that (Round).
        CsLocker hold(lock_);
        ++counters_.supersededBlocks;
        superseded_.insert(keys.begin(), keys.end());
    }
    CsLocker hold(lock_);
    volumes_[c.volumeId].mirrorDirty = true;
    ++counters_.archivedBlocks;
    counters_.archivedBytes += block.Bytes();
    StreamCounts& sc = streams_[c.stream];
    if (sc.pendingBlocks > 0) --sc.pendingBlocks;
    sc.pendingBytes -= std::min(sc.pendingBytes, c.usedBytes);
    if (counters_.pendingBlocks > 0) --counters_.pendingBlocks;
    return kResultOk;
}

int Archiver::DeleteOrphans(ObjectStore& store) {
    std::set<std::string> orphans;
    {
        CsLocker hold(lock_);
        orphans = orphans_;
    }
    for (const std::string& key : orphans) {
        std::string why;
        if (const int rc = store.Delete(key, &why); rc != 0) {
            ReportFailure(ArchiveResultOfStore(rc), why);
            return ArchiveResultOfStore(rc);
        }
        CsLocker hold(lock_);
        orphans_.erase(key);
    }
    return kResultOk;
}

int Archiver::UploadMirrors(ObjectStore& store) {
    std::vector<std::pair<Guid, ArchiveCatalogue*>> dirty;
    {
        CsLocker hold(lock_);
        for (auto& [id, va] : volumes_)
            if (va.local && va.mirrorDirty) dirty.push_back({id, va.catalogue.get()});
    }
    for (const auto& [id, catalogue] : dirty) {
        {
            CsLocker hold(lock_);
            volumes_[id].mirrorDirty = false;  // a change from now on makes it dirty again
        }
        const std::vector<uint8_t> image = catalogue->Image();
        std::string etag;
        std::string why;
        const int rc = store.Put(ArchiveCatalogue::MirrorKey(id), image.data(), image.size(), &etag, &why);
        if (rc != 0) {
            {
                CsLocker hold(lock_);
                volumes_[id].mirrorDirty = true;
            }
            ReportFailure(ArchiveResultOfStore(rc), why);
            return ArchiveResultOfStore(rc);
        }
    }
    return kResultOk;
}

int Archiver::ApplyRetention(ObjectStore& store) {
    uint64_t retention = 0;
    {
        CsLocker hold(lock_);
        retention = retentionMs_;
    }
    const uint64_t now = timer_ms();
    const uint64_t last = lastRetentionMs_.load();
    if (retention == 0 || (last != 0 && now - last < kRetentionEveryMs)) return kResultOk;
    lastRetentionMs_.store(now);
    std::vector<Guid> ids;
    {
        CsLocker hold(lock_);
        for (auto& [id, va] : volumes_)
            if (va.local) ids.push_back(id);
    }
    for (const Guid& id : ids) {
        std::wstring path;
        ArchiveCatalogue* catalogue = CatalogueOf(id, &path);
        if (catalogue == nullptr) continue;
        // The reference is the newest archived end of the volume: the recording's time, not the
        // machine's clock.
        int64_t newest = std::numeric_limits<int64_t>::min();
        for (const ArchivedBlock& b : catalogue->ListEndedBefore(std::numeric_limits<int64_t>::max()))
            newest = std::max(newest, b.end);
        if (newest == std::numeric_limits<int64_t>::min()) continue;
        const int64_t cutoff = newest - static_cast<int64_t>(std::min<uint64_t>(retention, uint64_t{1} << 62));
        {
            CsLocker hold(lock_);
            archiveCutoff_ = archiveCutoff_ == INT64_MIN ? cutoff : std::max(archiveCutoff_, cutoff);
        }
        const std::vector<ArchivedBlock> due = catalogue->ListEndedBefore(cutoff);
        if (due.empty()) continue;
        for (const ArchivedBlock& b : due) {
            std::vector<std::string> keys;
            for (const ArchivedFile& f : b.files)
                if (f.present) keys.push_back(f.key);
            if (b.pieceDigests) keys.push_back(ArchiveCatalogue::PiecesKey(id, b.stream, b.blockId, b.begin, b.end));
            for (const std::string& key : keys) {
                std::string why;
                if (const int rc = store.Delete(key, &why); rc != 0) {
                    // The entries whose objects are gone leave the file now, the rest next time.
                    (void)catalogue->Save(path);
                    ReportFailure(ArchiveResultOfStore(rc), why);
                    return ArchiveResultOfStore(rc);
                }
            }
            // Whole objects are gone: the entry goes, and the file says so before the mirror does.
            catalogue->Remove(b.stream, b.blockId, b.begin);
            CsLocker hold(lock_);
            ++counters_.deletedBlocks;
        }
        if (const int rc = catalogue->Save(path); rc != kResultOk) {
            CVN_LOG(2, L"the archive catalogue %s cannot be written (%u).", path.c_str(), static_cast<unsigned>(rc));
            return rc;
        }
        CsLocker hold(lock_);
        volumes_[id].mirrorDirty = true;
    }
    return UploadMirrors(store);
}

}  // namespace Drovik::Corvane
