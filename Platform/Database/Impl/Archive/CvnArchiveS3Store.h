// ArchiveS3Store: the ObjectStore of one bucket of an S3-compatible service, on libcurl. Requests
// are signed by libcurl (AWS Signature V4, the payload left unsigned: every body carries its
// Content-MD5 instead, which the store checks), sent over one connection that the object keeps
// open between calls.
//
// Uploads: an object up to the part size is one PUT; a larger one is a multipart upload of
// part-size pieces (several at once, on connections of their own), completed, then checked by a
// HEAD whose ETag must be the MD5 of the parts' MD5s followed by "-N". A multipart upload that fails is aborted; when the abort itself cannot reach
// the store it is retried at the start of the next call, so no parts are left behind that this
// object knows of. A single PUT that fails leaves nothing: the store keeps an object only once its
// body arrived whole and matched its MD5. (One case leaves an object: the store confirmed the
// completion of a multipart upload and then could not be reached for its check; the caller, which
// saw the failure, uploads it again under the same key.)
//
// Answers, besides 0: ObjectStore::kUnreachable (the connection was refused, reset, or timed out,
// or the service answered 502/503/504: it is away), kDenied (HTTP 401/403: wrong keys, signature
// refused, no right), kNotFound (404: no such key or no such bucket), kMismatch (the store refused
// the body's MD5, or its ETag differs from ours), kBadAnswer (any other answer). `*why` then holds
// one line naming the operation, the bucket and key, the HTTP status or the connection error and
// the store's error code; it never holds a key of the target or a signature.
//
// Thread use: any thread; calls on one object are serialised by its lock (one connection).
// libcurl's global state is made on the first object, once per process.
//
// Built where libcurl is (CORVANE_ARCHIVE_S3): elsewhere MakeObjectStore answers kNotBuiltIn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Archive/CvnObjectStore.h"

namespace Drovik::Corvane {

struct ArchiveS3Options {
    size_t partSize = 16u << 20;      // objects above this go up in parts of this size (at least 5 MiB)
    long connectTimeoutMs = 5000;     // a connection not made within this is kUnreachable
    long lowSpeedSeconds = 30;        // a transfer slower than lowSpeedBytes/s for this long is kUnreachable
    long lowSpeedBytes = 1024;
    uint64_t maxSendBytesPerSecond = 0;  // upload speed limit (0: none), to leave a site's uplink to others
    unsigned listPageSize = 1000;     // keys asked for per page of a listing (the store may answer fewer)
    // Parts of one multipart upload sent at once, each on a connection of its own (the calling
    // thread and uploadConnections - 1 helper threads that end before Put returns); 1: one after
    // the other on the calling thread.
    unsigned uploadConnections = 4;
    // Called during uploads with the bytes of the object sent so far (over all its parts; null:
    // none), from the calling thread or, during a multipart upload, from its helpers, possibly at
    // once. It must not call the store.
    std::function<void(uint64_t sent)> onSent;
};

class ArchiveS3Store final : public ObjectStore {
public:
    // 0 and *out set, or kNotBuiltIn / kBadAnswer (a target it cannot use: an endpoint that is not
    // http[s]://HOST[:PORT], a bucket that is not an S3 bucket name, a region that is not a region
    // name, a part size below 5 MiB) with *out left null. No request is sent.
    static int Create(const ArchiveTarget& target, const ArchiveS3Options& options,
                      std::unique_ptr<ObjectStore>* out, std::string* why);

    ~ArchiveS3Store() override;
    ArchiveS3Store(const ArchiveS3Store&) = delete;
    ArchiveS3Store& operator=(const ArchiveS3Store&) = delete;

    int EnsureBucket(std::string* why) override;
    int Put(const std::string& key, const void* data, size_t size, std::string* etag, std::string* why) override;
    int Get(const std::string& key, uint64_t offset, uint64_t length, std::vector<uint8_t>* out,
            std::string* why) override;
    int Head(const std::string& key, ObjectInfo* info, std::string* why) override;
    int Delete(const std::string& key, std::string* why) override;
    int List(const std::string& prefix, std::vector<ObjectInfo>* out, std::string* why) override;

    // Multipart uploads whose abort has not reached the store yet (for tests).
    size_t PendingAborts();

    struct Request;
    struct Answer;

private:
    ArchiveS3Store(const ArchiveTarget& target, const ArchiveS3Options& options);

    int Send(const Request& request, Answer* answer, std::string* why);  // on curl_
    int Send(void* handle, const Request& request, Answer* answer, std::string* why);
    int PutOne(const std::string& key, const uint8_t* data, size_t size, std::string* etag, std::string* why);
    int PutMultipart(const std::string& key, const uint8_t* data, size_t size, std::string* etag, std::string* why);
    int AbortUpload(const std::string& key, const std::string& uploadId, std::string* why);
    void RetryPendingAborts();
    std::string Url(const std::string& key, const std::string& query) const;

    ArchiveTarget target_;  // its keys are never logged
    ArchiveS3Options options_;
    std::string scheme_;    // "http" or "https"
    std::string hostPort_;  // "127.0.0.1:7480"
    std::string region_;

    Drovik::Cs cs_;
    void* curl_ = nullptr;  // GUARDED_BY(cs_): the easy handle, kept for its connection
    std::vector<void*> partHandles_;  // GUARDED_BY(cs_): more, for the parts sent at once
    struct PendingAbort {
        std::string key;
        std::string uploadId;
    };
    std::vector<PendingAbort> pendingAborts_;  // GUARDED_BY(cs_)
};

// The object store of an archive target: the S3 client where this build has one (0 and *out set),
// else ObjectStore::kNotBuiltIn; kBadAnswer for a target it cannot use. No request is sent.
int MakeObjectStore(const ArchiveTarget& target, std::unique_ptr<ObjectStore>* out);
// The same, with client options and the reason of a refusal.
int MakeObjectStore(const ArchiveTarget& target, const ArchiveS3Options& options, std::unique_ptr<ObjectStore>* out,
                    std::string* why);

}  // namespace Drovik::Corvane
