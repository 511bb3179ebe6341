// ObjectStore: the archive tier's view of an object store (a bucket of an S3-compatible service).
// Blocks leave the volumes as objects of one bucket; the archiver, the catalogue's mirror and the
// reader of archived blocks see the store only through this class. The S3 implementation
// (ArchiveS3Store, on libcurl) is the one the root makes from an archive target.
//
// Every operation is synchronous, may be called from any thread, one call per thread at a time
// per object (an object may hold one connection), and answers a result code: 0 on success, never
// an exception. A failure answers one of the codes below with a line for the log in `*why` when
// `why` is not null (the line never holds the secret key or a signature).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Drovik::Corvane {

// Where the archive lives. The keys are read by the caller from a file or the environment and
// handed over here; they are kept in memory only and are never logged.
struct ArchiveTarget {
    std::string endpoint;   // "http://127.0.0.1:7480" or "https://host:port", no path
    std::string bucket;     // the bucket's name
    std::string region;     // signing region ("us-east-1" when the service ignores it)
    std::string accessKey;  // never logged
    std::string secretKey;  // never logged
    bool pathStyle = true;  // true: endpoint/bucket/key; false: bucket.host/key (virtual host)
};

// What the store says of one object.
struct ObjectInfo {
    std::string key;
    uint64_t size = 0;
    std::string etag;  // as the store answers it, without quotes
};

class ObjectStore {
public:
    // Codes of the object store (the library's result codes hold them as well).
    static constexpr int kNotFound = 404;      // no such object (or no such bucket)
    static constexpr int kUnreachable = -1;    // no answer: connection refused, reset or timed out
    static constexpr int kDenied = 403;        // the keys are wrong or lack the right
    static constexpr int kBadAnswer = -2;      // an answer the client cannot use (any other status)
    static constexpr int kMismatch = -3;       // the store's checksum differs from ours
    static constexpr int kNotBuiltIn = -4;     // this build has no object-store client

    virtual ~ObjectStore() = default;

    // The bucket exists afterwards: created when missing and the keys allow it.
    virtual int EnsureBucket(std::string* why) = 0;
    // Stores `size` bytes under `key` (multipart above the client's part size). The store checks
    // the bytes against the MD5 sent with them; `*etag`, when not null, receives the store's
    // checksum of what it keeps. A failed upload leaves no object and no pending part behind
    // that the client knows of.
    virtual int Put(const std::string& key, const void* data, size_t size, std::string* etag, std::string* why) = 0;
    // Reads `length` bytes from `offset` (a ranged GET; length 0: to the end). `*out` holds exactly
    // the bytes read; fewer than asked means the object ended.
    virtual int Get(const std::string& key, uint64_t offset, uint64_t length, std::vector<uint8_t>* out,
                    std::string* why) = 0;
    virtual int Head(const std::string& key, ObjectInfo* info, std::string* why) = 0;
    // Deleting an object that is not there succeeds.
    virtual int Delete(const std::string& key, std::string* why) = 0;
    // Every object whose key begins with `prefix`, in key order (all pages of the listing).
    virtual int List(const std::string& prefix, std::vector<ObjectInfo>* out, std::string* why) = 0;
};

}  // namespace Drovik::Corvane
