/*
 * Stores archive objects in an S3-compatible bucket through libcurl, or, when built without it,
 * answers kNotBuiltIn. Create checks the target and options and opens the main curl handle. The
 * operations then take cs_, first retry upload aborts left from earlier calls, describe their work
 * as a Request and pass it to Send, whose callbacks fill an Answer that Classify turns into a
 * result code. Uploads larger than partSize are split and sent by several threads, each with its
 * own handle. A written object counts as stored only once the store's ETag matches the MD5
 * computed here.
 */
#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#if CORVANE_ARCHIVE_S3
#include <curl/curl.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#endif

namespace Drovik::Corvane {

// Uses default options and drops the reason text: a caller that wants to know why creation failed
// needs the longer overload.
int MakeObjectStore(const ArchiveTarget& target, std::unique_ptr<ObjectStore>* out) {
    return MakeObjectStore(target, ArchiveS3Options{}, out, nullptr);
}

// Which Create this reaches is settled at build time by CORVANE_ARCHIVE_S3, so callers compile
// unchanged either way and learn of a missing client from the return code.
int MakeObjectStore(const ArchiveTarget& target, const ArchiveS3Options& options, std::unique_ptr<ObjectStore>* out,
                    std::string* why) {
    return ArchiveS3Store::Create(target, options, out, why);
}

#if !CORVANE_ARCHIVE_S3

// Empty bodies complete the two nested types; nothing in this branch sends a request.
struct ArchiveS3Store::Request {};
struct ArchiveS3Store::Answer {};

// Fails whatever the target says, and empties *out first so that no earlier store is mistaken for
// a new one.
int ArchiveS3Store::Create(const ArchiveTarget&, const ArchiveS3Options&, std::unique_ptr<ObjectStore>* out,
                           std::string* why) {
    if (out) out->reset();
    if (why) *why = "this build has no object-store client (it was built without libcurl)";
    return kNotBuiltIn;
}

// Create above makes no store in this branch; the definitions from here to the #else keep the
// class complete for the linker.
ArchiveS3Store::ArchiveS3Store(const ArchiveTarget& target, const ArchiveS3Options& options)
    : target_(target), options_(options) {}
ArchiveS3Store::~ArchiveS3Store() = default;
int ArchiveS3Store::EnsureBucket(std::string*) { return kNotBuiltIn; }
int ArchiveS3Store::Put(const std::string&, const void*, size_t, std::string*, std::string*) { return kNotBuiltIn; }
int ArchiveS3Store::Get(const std::string&, uint64_t, uint64_t, std::vector<uint8_t>*, std::string*) {
    return kNotBuiltIn;
}
int ArchiveS3Store::Head(const std::string&, ObjectInfo*, std::string*) { return kNotBuiltIn; }
int ArchiveS3Store::Delete(const std::string&, std::string*) { return kNotBuiltIn; }
int ArchiveS3Store::List(const std::string&, std::vector<ObjectInfo>*, std::string*) { return kNotBuiltIn; }
// No upload is ever started in this branch, so none can be waiting for its abort.
size_t ArchiveS3Store::PendingAborts() { return 0; }

#else  // CORVANE_ARCHIVE_S3

namespace {

constexpr size_t kMinPartSize = 5u << 20;  // the S3 minimum for every part but the last
constexpr size_t kMaxParts = 10000;
// Bounds the memory the list may take while a store stays away for long.
constexpr size_t kMaxPendingAborts = 1024;

// Lets callers pass a null why, so that error paths need no check of their own.
void SetWhy(std::string* why, std::string line) {
    if (why) *why = std::move(line);
}

// Percent-encoding of a key or a query value: everything but the unreserved characters (and '/'
// in a key's path) is encoded, so that the path and query libcurl signs are those the store sees.
std::string Encode(const std::string& text, bool keepSlash) {
    static const char kHex[] = "0123456789ABCDEF";
    // Three characters per input byte is the worst case, so the loop does not reallocate. With
    // keepSlash "a b/c" becomes "a%20b/c", without it "a%20b%2Fc".
    std::string out;
    out.reserve(text.size() * 3);
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 keys, give indexes 0
    // to 15 in the shifts below rather than negative ones.
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A query string of parameters sorted by name as the signature's canonical form wants; a
// parameter without value is written "name=".
std::string Query(std::vector<std::pair<std::string, std::string>> params) {
    // Callers may list parameters in any order: {uploadId, x} and {partNumber, 2} come out as
    // "partNumber=2&uploadId=x". The vector is taken by value because it is sorted in place.
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out.push_back('&');
        out += Encode(name, false);
        out.push_back('=');
        out += Encode(value, false);
    }
    return out;
}

// A digest with its validity. A default-made one has ok false, which PutMultipart relies on to
// recognise parts that no worker ever hashed.
struct Md5 {
    uint8_t bytes[16] = {};
    bool ok = false;
};

// libcrypto can refuse MD5, for instance under a FIPS configuration. The caller sees that as ok
// false and must not use the bytes then.
Md5 Md5Of(const void* data, size_t size) {
    Md5 md;
    unsigned int len = 0;
    md.ok = EVP_Digest(data, size, md.bytes, &len, EVP_md5(), nullptr) == 1 && len == 16;
    return md;
}

// Lower case matters: the result is compared as a plain string with the ETags of the store, which
// are lower-case hex.
std::string Hex(const uint8_t* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
}

std::string Base64(const uint8_t* bytes, size_t size) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 16 digest bytes need 24 + 1. The resize below cuts the NUL off again.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// ETags arrive in double quotes both in headers and in listings. Text without a pair of quotes
// around it, such as a weak W/"..." tag, is returned unchanged.
std::string Unquote(std::string etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

// The end also loses CR and LF, since a header line reaches ReadHeader with its line ending still
// on it.
std::string Trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
    return text.substr(b, e - b);
}

// HTTP header names have no fixed case, and HTTP/2 sends them in lower case. Only A to Z are
// folded, so the result does not depend on the locale.
bool EqualsNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// libcurl's global setup must be done before handles are made and, in older libraries, must not
// run in two threads at once. The once_flag covers stores created concurrently.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The error document of an S3 answer: its Code and Message, empty when the body is none.
void ParseError(const std::string& body, std::string* code, std::string* message) {
    // Both outputs stay untouched when the body is empty, is not XML or has another root than
    // Error, so callers pass in fresh strings and test code for emptiness.
    pugi::xml_document doc;
    if (body.empty() || !doc.load_buffer(body.data(), body.size())) return;
    pugi::xml_node error = doc.child("Error");
    if (!error) return;
    *code = error.child_value("Code");
    *message = error.child_value("Message");
}

}  // namespace

// One request: method, object key (empty: the bucket), query, body.
struct ArchiveS3Store::Request {
    const char* op = "";             // for the error line: "PUT", "GET", "LIST", ...
    const char* method = "GET";      // GET, PUT, POST, HEAD, DELETE
    std::string key;                 // empty: the bucket itself
    std::string query;               // already sorted and encoded
    // Borrowed, not copied: the bytes must stay valid until Send returns. The same holds for sink
    // and sentTotal.
    const uint8_t* body = nullptr;   // PUT and POST
    size_t bodySize = 0;
    std::string contentMd5;          // base64, sent as Content-MD5 when not empty
    std::string range;               // "bytes=A-B" when not empty
    std::vector<uint8_t>* sink = nullptr;  // GET: the body goes here instead of Answer::body
    uint64_t sinkLimit = 0;          // GET into sink: the most bytes taken
    std::atomic<uint64_t>* sentTotal = nullptr;  // PUT of a part: the object's bytes sent so far (for onSent)
};

// What ReadHeader and WriteBody collect from one exchange. Callers hand in a fresh one for each
// Send, because the body is appended to and overflow is not reset there.
struct ArchiveS3Store::Answer {
    long status = 0;
    std::string body;  // the answer's body (an error document, a listing) when no sink was given
    std::string etag;  // unquoted
    // Meaningful only together with hasContentLength; zero alone does not tell an empty object
    // from a missing header.
    uint64_t contentLength = 0;
    bool hasContentLength = false;
    bool overflow = false;  // the answer held more than the sink's limit
};

namespace {

// The state that the four libcurl callbacks share during one Send. It lives on that call's stack,
// so concurrent part uploads have nothing in common here but sentTotal and the onSent function.
struct Transfer {
    const uint8_t* body = nullptr;
    size_t size = 0;
    size_t sent = 0;
    ArchiveS3Store::Answer* answer = nullptr;
    std::vector<uint8_t>* sink = nullptr;
    uint64_t sinkLimit = 0;
    bool toSink = false;  // the status said success: the body is the object's bytes
    const std::function<void(uint64_t)>* onSent = nullptr;
    std::atomic<uint64_t>* sentTotal = nullptr;  // the object's bytes sent by all its parts' requests
    uint64_t sentHere = 0;                       // of which by this request
};

// Hands libcurl the next piece of the body; returning 0 once sent reaches size marks the end of
// the upload.
size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = std::min(size * count, t->size - t->sent);
    // An empty body may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(buffer, t->body + t->sent, n);
    t->sent += n;
    return n;
}

// libcurl takes a return value other than the number of bytes offered as an order to stop, so data
// that is deliberately dropped must still be reported as n.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->toSink) {
        // Checked before anything is appended: with a limit of 100 and 90 bytes held, a chunk of
        // 20 adds nothing and sets overflow. Send uses that flag to tell this stop from other
        // write errors.
        if (t->sink->size() + n > t->sinkLimit) {
            t->answer->overflow = true;
            return 0;  // aborts the transfer (CURLE_WRITE_ERROR)
        }
        t->sink->insert(t->sink->end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
    } else if (t->answer->body.size() < (1u << 24)) {  // an error document or a listing page
        t->answer->body.append(data, n);
    }
    return n;
}

// Reports upload progress. Returning 0 lets the transfer go on. In a multipart upload this runs on
// the worker threads, so onSent can be called from several threads at the same time, and while the
// Put that started them holds cs_.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl calls this many times without news; only a changed count is passed on.
    if (!t->onSent || sent <= 0 || static_cast<uint64_t>(sent) == t->sentHere) return 0;
    uint64_t now = static_cast<uint64_t>(sent);
    uint64_t total = now;
    // libcurl's count covers one request, so only the growth is added to the shared total: if one
    // part has sent 3 MiB and another reports its first 2 MiB, onSent gets 5 MiB. fetch_add
    // returns the old value, hence the growth is added once more.
    if (t->sentTotal) total = t->sentTotal->fetch_add(now - t->sentHere) + (now - t->sentHere);
    t->sentHere = now;
    (*t->onSent)(total);
    return 0;
}

// libcurl calls this once for each header line, including the status line and the blank line that
// ends the headers.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // The data is not NUL-terminated, so it is copied by length.
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after a 100 Continue, or a redirect): its headers start here.
        size_t sp = line.find(' ');
        // "HTTP/1.1 206 Partial Content" gives 206: strtol starts after the first space and stops
        // at the next. A line without a space gives 0, which Classify counts as a failure.
        long status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
        t->answer->status = status;
        // Values from an interim answer must not be taken for those of the final one.
        t->answer->etag.clear();
        t->answer->hasContentLength = false;
        // Decided before the first body byte arrives. An error document therefore goes to
        // Answer::body, where Classify can read it, and not into the caller's object data.
        t->toSink = t->sink != nullptr && (status == 200 || status == 206);
        return n;
    }
    if (line == "\r\n" && t->toSink && t->answer->hasContentLength) {
        // The end of the headers: room for the whole body at once (never more than asked).
        uint64_t want = std::min<uint64_t>(t->answer->contentLength, t->sinkLimit);
        // The length is only what the header claims, so nothing above 1 GiB is reserved up front;
        // larger objects grow the vector as their bytes arrive.
        if (want <= (1u << 30)) t->sink->reserve(static_cast<size_t>(want));
        return n;
    }
    // Lines without a colon, such as the closing blank line, carry no header.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "ETag")) {
        t->answer->etag = Unquote(value);
    } else if (EqualsNoCase(name, "Content-Length")) {
        t->answer->contentLength = std::strtoull(value.c_str(), nullptr, 10);
        t->answer->hasContentLength = true;
    }
    return n;
}

// The code of a finished exchange: a transport failure or the HTTP status with the store's error
// code. `what` names the operation and the object.
int Classify(CURLcode rc, const char* errorBuffer, const ArchiveS3Store::Answer& answer, const std::string& what,
             std::string* why) {
    // Without a completed transfer the status cannot be relied on, so curl's code decides. Its
    // error buffer is preferred to the general text because it can name the host or the cause.
    if (rc != CURLE_OK) {
        std::string detail = errorBuffer && *errorBuffer ? errorBuffer : curl_easy_strerror(rc);
        // The first group means the store could not be reached or the connection broke off, which
        // may pass with time. The difference matters beyond the message: AbortUpload keeps an
        // upload for later only on kUnreachable.
        switch (rc) {
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_OPERATION_TIMEDOUT:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
                SetWhy(why, what + ": the store is unreachable (curl " + std::to_string(rc) + ": " + detail + ")");
                return ObjectStore::kUnreachable;
            default:
                SetWhy(why, what + ": failed (curl " + std::to_string(rc) + ": " + detail + ")");
                return ObjectStore::kBadAnswer;
        }
    }
    long status = answer.status;
    if (status >= 200 && status < 300) return 0;
    std::string code, message;
    // HEAD answers have no body, so for them code and message stay empty and the status alone
    // decides below.
    ParseError(answer.body, &code, &message);
    std::string line = what + ": HTTP " + std::to_string(status);
    if (!code.empty()) line += " " + code;
    if (!message.empty()) line += " (" + message + ")";
    SetWhy(why, line);
    // The order counts: status 401, 403 and 404 win over whatever code the document holds.
    // BadDigest comes with a 400 and has to be caught before the general kBadAnswer, which is also
    // what a 409 or a 500 ends as.
    if (status == 401 || status == 403) return ObjectStore::kDenied;
    if (status == 404) return ObjectStore::kNotFound;
    if (code == "BadDigest" || code == "InvalidDigest") return ObjectStore::kMismatch;
    // A gateway without a backend, or an overloaded store, is treated like one that cannot be
    // reached.
    if (status == 502 || status == 503 || status == 504) return ObjectStore::kUnreachable;
    return ObjectStore::kBadAnswer;
}

}  // namespace

// Checks the configuration without contacting the store; a missing bucket or wrong keys show up at
// the first request. *out is set only at the very end, so on failure it is empty.
int ArchiveS3Store::Create(const ArchiveTarget& target, const ArchiveS3Options& options,
                           std::unique_ptr<ObjectStore>* out, std::string* why) {
    if (!out) return kBadAnswer;
    out->reset();
    std::string scheme;
    std::string rest;
    // rfind with position 0 matches at the start only, which makes it a prefix test. The scheme is
    // kept apart because Send also uses it to restrict the protocol.
    if (target.endpoint.rfind("http://", 0) == 0) {
        scheme = "http";
        rest = target.endpoint.substr(7);
    } else if (target.endpoint.rfind("https://", 0) == 0) {
        scheme = "https";
        rest = target.endpoint.substr(8);
    } else {
        SetWhy(why, "the archive endpoint '" + target.endpoint + "' is not http://HOST[:PORT] or https://HOST[:PORT]");
        return kBadAnswer;
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find('/') != std::string::npos || rest.find('@') != std::string::npos ||
        rest.find('?') != std::string::npos) {
        SetWhy(why, "the archive endpoint '" + target.endpoint + "' must be a scheme and a host (and port), no path");
        return kBadAnswer;
    }
    // A bucket name as S3 allows it: 3 to 63 lower-case letters, digits, dots and hyphens. In
    // virtual-host style it also becomes part of the host name.
    const std::string& b = target.bucket;
    bool bucketOk = b.size() >= 3 && b.size() <= 63;
    for (char c : b) bucketOk = bucketOk && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
    // Tested only after the length check, since front and back of an empty string are undefined.
    if (bucketOk) bucketOk = b.front() != '.' && b.front() != '-' && b.back() != '.' && b.back() != '-';
    if (!bucketOk) {
        SetWhy(why, "the archive bucket '" + b + "' is not a bucket name (3 to 63 of a-z 0-9 . -)");
        return kBadAnswer;
    }
    // The region goes into the signature's scope and the bucket's creation request: a name such
    // as "us-east-1" or "default", nothing else.
    bool regionOk = target.region.size() <= 64;
    for (char c : target.region)
        regionOk = regionOk && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_');
    if (!regionOk) {
        SetWhy(why, "the archive region '" + target.region + "' is not a region name (letters, digits, - and _)");
        return kBadAnswer;
    }
    // A page size of 0 would ask for pages without objects, and List could make no progress.
    if (options.listPageSize == 0) {
        SetWhy(why, "the archive's listing page size is 0");
        return kBadAnswer;
    }
    // The store would refuse smaller parts when the upload is completed. The check also keeps
    // partSize from being 0, by which PutMultipart divides.
    if (options.partSize < kMinPartSize) {
        SetWhy(why, "the archive's part size is below the store's minimum of 5 MiB");
        return kBadAnswer;
    }
    // Has to come before the first curl_easy_init. It is placed after the checks, so a bad
    // configuration does not start libcurl at all.
    GlobalInit();
    std::unique_ptr<ArchiveS3Store> store(new (std::nothrow) ArchiveS3Store(target, options));
    if (!store) {
        SetWhy(why, "out of memory");
        return kBadAnswer;
    }
    store->curl_ = curl_easy_init();
    if (!store->curl_) {
        SetWhy(why, "libcurl could not make a handle");
        return kBadAnswer;
    }
    store->scheme_ = scheme;
    store->hostPort_ = rest;
    *out = std::move(store);
    return 0;
}

// region_ rather than target_.region is what Send signs with and EnsureBucket compares, so the
// default is applied in one place.
ArchiveS3Store::ArchiveS3Store(const ArchiveTarget& target, const ArchiveS3Options& options)
    : target_(target), options_(options), region_(target.region.empty() ? "us-east-1" : target.region) {}

// Closing the handles also closes their cached connections. No other call may still be using the
// store.
ArchiveS3Store::~ArchiveS3Store() {
    for (void* handle : partHandles_) curl_easy_cleanup(static_cast<CURL*>(handle));
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::string ArchiveS3Store::Url(const std::string& key, const std::string& query) const {
    std::string url = scheme_ + "://";
    if (target_.pathStyle) {
        url += hostPort_ + "/" + target_.bucket;
        if (!key.empty()) url += "/" + Encode(key, true);
        else url += "/";
    } else {
        url += target_.bucket + "." + hostPort_ + "/" + Encode(key, true);
    }
    if (!query.empty()) url += "?" + query;
    return url;
}

// Uses the main handle, which serves one transfer at a time; callers hold cs_.
int ArchiveS3Store::Send(const Request& request, Answer* answer, std::string* why) {
    return Send(curl_, request, answer, why);
}

// Runs one exchange on the given handle and returns its classified result. It only reads the
// store's members and writes to its arguments and locals, which lets PutMultipart's workers call
// it concurrently as long as each has its own handle.
int ArchiveS3Store::Send(void* handle, const Request& request, Answer* answer, std::string* why) {
    CURL* curl = static_cast<CURL*>(handle);
    // The options are set anew for each request; the connection cache stays.
    curl_easy_reset(curl);
    Transfer transfer;
    transfer.body = request.body;
    transfer.size = request.bodySize;
    transfer.answer = answer;
    transfer.sink = request.sink;
    transfer.sinkLimit = request.sinkLimit;

    std::string url = Url(request.key, request.query);
    // Naming region and service, as in "aws:amz:eu-west-1:s3", keeps libcurl from deriving them
    // from the host name, which fails for endpoints that are not Amazon's.
    std::string sigv4 = "aws:amz:" + region_ + ":s3";
    // Zeroed so that an empty buffer tells Classify to fall back on curl_easy_strerror.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Without it libcurl may use signals for timeouts in name lookup, which is not allowed in a
    // program with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only the endpoint's own scheme, never another protocol (nor a redirect to one).
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme_.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, target_.accessKey.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, target_.secretKey.c_str());
    // No limit is set on the whole transfer, as large objects may rightly take long. Instead a
    // transfer that stays below lowSpeedBytes per second for lowSpeedSeconds is ended with a
    // timeout, which Classify reports as kUnreachable.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.lowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    // Large reads per call: a block's objects are megabytes.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    // The payload is not hashed into the signature; the store checks the body by its Content-MD5.
    curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    // (libcurl's "Expect: 100-continue" before a large body stays: an empty "Expect:" to drop it
    // would be signed as a header that is never sent, and the store refuses the signature.)
    std::string md5Header = "Content-MD5: " + request.contentMd5;
    // curl_slist_append copies the text, so the strings need not outlive the list. A header is
    // added only when it has a value.
    if (!request.contentMd5.empty()) headers = curl_slist_append(headers, md5Header.c_str());
    std::string rangeHeader = "Range: " + request.range;
    if (!request.range.empty()) headers = curl_slist_append(headers, rangeHeader.c_str());

    std::string method = request.method;
    if (method == "PUT") {
        // UPLOAD makes the request a PUT whose body is pulled through ReadBody. INFILESIZE_LARGE
        // below gives it a Content-Length; without a known size libcurl would fall back to chunked
        // encoding on HTTP/1.1.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
        if (options_.maxSendBytesPerSecond)
            curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(options_.maxSendBytesPerSecond));
        if (options_.onSent) {
            transfer.onSent = &options_.onSent;
            // Null for a PUT that is not a part; OnProgress then reports the request's own count.
            transfer.sentTotal = request.sentTotal;
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
            // The progress function is not called while NOPROGRESS has its default of 1.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        }
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    } else if (method == "POST") {
        // Replaces the form content type that libcurl gives a POST by default.
        headers = curl_slist_append(headers, "Content-Type: application/xml");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes, so they must last until the transfer ends. The start
        // of a multipart upload has no body; a non-null pointer with size 0 keeps libcurl from
        // asking a read callback for one.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? reinterpret_cast<const char*>(request.body) : "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    } else if (method == "HEAD") {
        // Tells libcurl that no body follows, although the headers may give the object's
        // Content-Length. Otherwise it would wait for those bytes.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "DELETE") {
        // A GET needs no branch here: it is what the reset handle does by itself.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(curl);
    // The handle refers to the list without owning it, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    // The buffer is on this call's stack while the handle lives on; libcurl must not be left with
    // a pointer to it.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    std::string what = std::string(request.op) + " " + target_.bucket + "/" + request.key;
    // Comes before Classify, which would report the deliberate stop in WriteBody as a plain curl
    // write error.
    if (rc == CURLE_WRITE_ERROR && answer->overflow) {
        SetWhy(why, what + ": the store answered more bytes than asked");
        return kBadAnswer;
    }
    return Classify(rc, errorBuffer, *answer, what, why);
}

// Called first, with cs_ held, by EnsureBucket, Put, Get, Head, Delete and List. An upload that is
// neither completed nor aborted keeps its parts in the store, so leftovers are cleared at the next
// occasion. The outcome does not affect the calling operation.
void ArchiveS3Store::RetryPendingAborts() {
    std::vector<PendingAbort> pending;
    // AbortUpload appends to pendingAborts_, so the loop runs over a list of its own.
    pending.swap(pendingAborts_);
    for (size_t i = 0; i < pending.size(); ++i) {
        std::string ignored;
        // A failure puts it back on the list; while the store is away the others wait for a
        // later call instead of each costing this one a timeout.
        if (AbortUpload(pending[i].key, pending[i].uploadId, &ignored) == kUnreachable) {
            // With A, B and C waiting and the store lost at B, A is gone, AbortUpload has put B
            // back itself, and this adds C: the list is then B, C.
            pendingAborts_.insert(pendingAborts_.end(), pending.begin() + static_cast<long>(i) + 1, pending.end());
            break;
        }
    }
}

// Takes the same lock as the transfers, so it can wait for as long as a running upload or download
// lasts.
size_t ArchiveS3Store::PendingAborts() {
    CsLocker lock(cs_);
    return pendingAborts_.size();
}

// Tells the store to drop an unfinished upload with its parts. The caller holds cs_, which guards
// both the handle and pendingAborts_. Of the failures only kUnreachable leaves the upload on the
// list.
int ArchiveS3Store::AbortUpload(const std::string& key, const std::string& uploadId, std::string* why) {
    Request request;
    request.op = "ABORT UPLOAD";
    request.method = "DELETE";
    request.key = key;
    request.query = Query({{"uploadId", uploadId}});
    Answer answer;
    int rc = Send(request, &answer, why);
    // An upload the store no longer knows (NoSuchUpload) is as good as aborted.
    if (rc == kNotFound) rc = 0;
    // Kept for a later call, at most kMaxPendingAborts of them (beyond, the store's own expiry of
    // abandoned uploads is left to clean up).
    if (rc == kUnreachable && pendingAborts_.size() < kMaxPendingAborts) pendingAborts_.push_back({key, uploadId});
    return rc;
}

// Asks first and creates only on a 404, so keys without the right to create buckets are enough
// where the bucket exists.
int ArchiveS3Store::EnsureBucket(std::string* why) {
    CsLocker lock(cs_);
    RetryPendingAborts();
    Request head;
    head.op = "HEAD BUCKET";
    head.method = "HEAD";
    Answer answer;
    int rc = Send(head, &answer, why);
    // Covers both the bucket that is there (0) and failures such as kDenied or kUnreachable, where
    // trying to create it would be pointless.
    if (rc != kNotFound) return rc;

    Request create;
    create.op = "CREATE BUCKET";
    create.method = "PUT";
    std::string body;
    // us-east-1 is S3's default and is not accepted as a LocationConstraint, so the request then
    // has no body. Other names go into the XML unescaped, which Create's check of the region's
    // characters permits.
    if (region_ != "us-east-1") {
        body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
               region_ + "</LocationConstraint></CreateBucketConfiguration>";
    }
    create.body = reinterpret_cast<const uint8_t*>(body.data());
    create.bodySize = body.size();
    Answer created;
    rc = Send(create, &created, why);
    if (rc == kDenied) {
        // The bucket is missing and these keys may not make it.
        if (why) *why = "the bucket " + target_.bucket + " is missing and the keys may not create it: " + *why;
        return kNotFound;
    }
    // Classify has no case of its own for a 409 and returns kBadAnswer; the code in the error
    // document tells whose bucket it is.
    if (rc == kBadAnswer && created.status == 409) {
        std::string code, message;
        ParseError(created.body, &code, &message);
        // Made by this user meanwhile (another recorder of the site): it is there.
        if (code == "BucketAlreadyOwnedByYou") return 0;
        return kDenied;  // somebody else's
    }
    return rc;
}

int ArchiveS3Store::Put(const std::string& key, const void* data, size_t size, std::string* etag, std::string* why) {
    // With an empty key the URL would name the bucket, and the PUT would be a request to create
    // it.
    if (key.empty()) {
        SetWhy(why, "PUT " + target_.bucket + "/: an object needs a key");
        return kBadAnswer;
    }
    if (!data && size) {
        SetWhy(why, "PUT " + target_.bucket + "/" + key + ": no data");
        return kBadAnswer;
    }
    CsLocker lock(cs_);
    RetryPendingAborts();
    const auto* bytes = static_cast<const uint8_t*>(data);
    // An object of exactly partSize still goes in one request, and so does an empty one.
    // PutMultipart therefore starts from at least two parts.
    if (size <= options_.partSize) return PutOne(key, bytes, size, etag, why);
    return PutMultipart(key, bytes, size, etag, why);
}

// The digest is used twice: as Content-MD5, so that the store can refuse a body damaged on the
// way, and against the returned ETag, which for an object sent in one request is the MD5 of its
// content in hex.
int ArchiveS3Store::PutOne(const std::string& key, const uint8_t* data, size_t size, std::string* etag,
                           std::string* why) {
    // Gives the digest a valid address when there are no bytes and data may be null.
    static const uint8_t kNothing = 0;
    Md5 md = Md5Of(size ? data : &kNothing, size);
    if (!md.ok) {
        SetWhy(why, "PUT " + target_.bucket + "/" + key + ": no MD5 digest available (libcrypto)");
        return kBadAnswer;
    }
    Request request;
    request.op = "PUT";
    request.method = "PUT";
    request.key = key;
    request.body = data;
    request.bodySize = size;
    request.contentMd5 = Base64(md.bytes, 16);
    Answer answer;
    int rc = Send(request, &answer, why);
    if (rc != 0) return rc;
    std::string ours = Hex(md.bytes, 16);
    if (answer.etag != ours) {
        // The store keeps something else than what was sent: it must not stand for the block.
        std::string ignored;
        // The outcome of this delete is dropped on purpose: the caller is to learn of the
        // mismatch, not of how the removal went.
        Request del;
        del.op = "DELETE";
        del.method = "DELETE";
        del.key = key;
        Answer deleted;
        (void)Send(del, &deleted, &ignored);
        SetWhy(why, "PUT " + target_.bucket + "/" + key + ": the store's ETag '" + answer.etag +
                        "' is not the MD5 of the bytes sent (" + ours + ")");
        return kMismatch;
    }
    if (etag) *etag = answer.etag;
    return 0;
}

// Sends the object in four steps: start the upload, send the parts, complete it, then check the
// result with a HEAD. Once an UploadId is known, a failure up to and including the completion
// leads to AbortUpload.
int ArchiveS3Store::PutMultipart(const std::string& key, const uint8_t* data, size_t size, std::string* etag,
                                 std::string* why) {
    const std::string what = "PUT " + target_.bucket + "/" + key;
    // Rounds up: 12 MiB in parts of 5 MiB gives 3, of 5, 5 and 2 MiB.
    size_t parts = (size + options_.partSize - 1) / options_.partSize;
    if (parts > kMaxParts) {
        SetWhy(why, what + ": " + std::to_string(parts) + " parts are more than the store takes");
        return kBadAnswer;
    }
    Request start;
    start.op = "START UPLOAD";
    start.method = "POST";
    start.key = key;
    start.query = Query({{"uploads", ""}});
    Answer started;
    int rc = Send(start, &started, why);
    if (rc != 0) return rc;
    std::string uploadId;
    {
        pugi::xml_document doc;
        if (doc.load_buffer(started.body.data(), started.body.size()))
            uploadId = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
    }
    // The later requests name the upload by this id; without it neither the parts nor an abort can
    // be addressed.
    if (uploadId.empty()) {
        SetWhy(why, what + ": the store's answer to the start of the upload holds no UploadId");
        return kBadAnswer;
    }

    // Parts, each checked by its MD5, go up on up to uploadConnections connections at once (each
    // worker hashes its part and sends it); the digest of the whole is the MD5 of their MD5s.
    std::vector<Md5> digests(parts);
    // digests, results and lines have one slot for each part, sized before the threads start. A
    // worker writes only to the slot of the index it claimed, so no lock is needed, and the
    // vectors must not be resized while workers run.
    std::vector<int> results(parts, 0);
    std::vector<std::string> lines(parts);
    // fetch_add hands each index to one worker only. It may run past parts, by one for each worker
    // that finds nothing left.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> sentTotal{0};
    auto worker = [&](void* handle) {
        for (;;) {
            size_t i = next.fetch_add(1);
            // Parts already under way run to their end after a failure, but no new ones are begun.
            // An index claimed here and given up keeps its default slot: result 0 and a digest
            // that is not ok.
            if (i >= parts || failed.load()) return;
            // For 12 MiB in parts of 5 MiB, index 2 starts at 10 MiB and has min(5, 2) = 2 MiB.
            size_t offset = i * options_.partSize;
            size_t length = std::min(options_.partSize, size - offset);
            digests[i] = Md5Of(data + offset, length);
            if (!digests[i].ok) {
                lines[i] = what + ": no MD5 digest available (libcrypto)";
                results[i] = kBadAnswer;
                failed = true;
                return;
            }
            Request part;
            part.op = "PUT PART";
            part.method = "PUT";
            part.key = key;
            // Part numbers start at 1. They, not the order of arrival, decide where the bytes end
            // up in the object.
            part.query = Query({{"partNumber", std::to_string(i + 1)}, {"uploadId", uploadId}});
            part.body = data + offset;
            part.bodySize = length;
            part.contentMd5 = Base64(digests[i].bytes, 16);
            part.sentTotal = &sentTotal;
            Answer answer;
            results[i] = Send(handle, part, &answer, &lines[i]);
            if (results[i] == 0 && answer.etag != Hex(digests[i].bytes, 16)) {
                lines[i] = what + ": part " + std::to_string(i + 1) + "'s ETag '" + answer.etag +
                           "' is not the MD5 of its bytes";
                results[i] = kMismatch;
            }
            if (results[i] != 0) {
                failed = true;
                return;
            }
        }
    };
    // A setting of 0 counts as 1, and there are never more connections than parts: 4 allowed for 3
    // parts gives 3.
    size_t connections = std::min<size_t>(std::max(1u, options_.uploadConnections), parts);
    // The calling thread uses curl_, so one handle fewer is needed. The extra ones stay in
    // partHandles_ for later uploads, which can then reuse their open connections.
    while (partHandles_.size() + 1 < connections) {
        void* handle = curl_easy_init();
        if (!handle) break;
        partHandles_.push_back(handle);
    }
    // Needed when a handle could not be made. The list can also be longer than this upload wants,
    // after an earlier one with more parts.
    connections = std::min(connections, partHandles_.size() + 1);
    {
        std::vector<std::thread> helpers;
        for (size_t c = 1; c < connections; ++c) {
            try {
                helpers.emplace_back(worker, partHandles_[c - 1]);
            } catch (...) {
                break;  // fewer connections then; the calling thread still sends every part left
            }
        }
        // The calling thread takes parts too, so the upload finishes even when no helper could be
        // started.
        worker(curl_);
        // The workers refer to local variables of this call, so they must have ended before it
        // goes on. Destroying a thread that was not joined would also end the program.
        for (std::thread& t : helpers) t.join();
    }
    std::vector<uint8_t> partDigests;
    partDigests.reserve(parts * 16);
    // The completion request lists the parts in ascending order with their ETags. It is built
    // together with the joined digests, from which the ETag of the whole is computed.
    std::string complete = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (size_t i = 0; i < parts; ++i) {
        if (results[i] != 0) {
            // The first part that failed speaks for the upload.
            rc = results[i];
            SetWhy(why, lines[i]);
            break;
        }
        if (!digests[i].ok) {
            rc = kBadAnswer;  // not sent: an earlier failure stopped the workers
            // Goes on instead of stopping because the real failure can sit further along: a worker
            // may claim index 1 and give up after another has failed at index 2. That slot's code
            // and text then replace this one.
            continue;
        }
        partDigests.insert(partDigests.end(), digests[i].bytes, digests[i].bytes + 16);
        complete += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" +
                    Hex(digests[i].bytes, 16) + "\"</ETag></Part>";
    }
    complete += "</CompleteMultipartUpload>";

    if (rc == 0) {
        Request finish;
        finish.op = "COMPLETE UPLOAD";
        finish.method = "POST";
        finish.key = key;
        finish.query = Query({{"uploadId", uploadId}});
        finish.body = reinterpret_cast<const uint8_t*>(complete.data());
        finish.bodySize = complete.size();
        Answer finished;
        rc = Send(finish, &finished, why);
        if (rc == 0) {
            // A completion can fail after a 200 (the error document comes in the body).
            std::string code, message;
            // An answer without an Error document leaves code empty and counts as success.
            ParseError(finished.body, &code, &message);
            if (!code.empty()) {
                SetWhy(why, what + ": COMPLETE UPLOAD answered " + code + (message.empty() ? "" : " (" + message + ")"));
                rc = code == "InvalidPart" || code == "BadDigest" ? kMismatch : kBadAnswer;
            }
        }
    }
    // Without the abort the store would keep the parts already sent. rc and why stay those of the
    // first failure.
    if (rc != 0) {
        std::string ignored;
        (void)AbortUpload(key, uploadId, &ignored);
        return rc;
    }

    // The completion's answer may carry no ETag: the HEAD of the object says what the store keeps.
    Md5 whole = Md5Of(partDigests.data(), partDigests.size());
    // The ETag of a multipart object is the MD5 of the parts' binary MD5s joined in order,
    // followed by a dash and the number of parts: 3 parts give 32 hex digits and "-3".
    std::string ours = Hex(whole.bytes, 16) + "-" + std::to_string(parts);
    Request head;
    head.op = "HEAD";
    head.method = "HEAD";
    head.key = key;
    Answer headed;
    rc = Send(head, &headed, why);
    if (rc != 0) return rc;
    // The digest in the ETag covers the parts, the length covers the whole; a missing
    // Content-Length counts as a mismatch too.
    if (headed.etag != ours || !headed.hasContentLength || headed.contentLength != size) {
        std::string ignored;
        Request del;
        del.op = "DELETE";
        del.method = "DELETE";
        del.key = key;
        Answer deleted;
        (void)Send(del, &deleted, &ignored);
        SetWhy(why, what + ": the stored object (ETag '" + headed.etag + "', " + std::to_string(headed.contentLength) +
                        " bytes) is not what was sent (" + ours + ", " + std::to_string(size) + " bytes)");
        return kMismatch;
    }
    if (etag) *etag = headed.etag;
    return 0;
}

// Reads length bytes from offset, or up to the object's end when length is 0. The result can be
// shorter than asked if the object ends earlier, so callers check out->size().
int ArchiveS3Store::Get(const std::string& key, uint64_t offset, uint64_t length, std::vector<uint8_t>* out,
                        std::string* why) {
    if (!out || key.empty()) {
        SetWhy(why, "GET " + target_.bucket + "/" + key + ": no key or no buffer");
        return kBadAnswer;
    }
    out->clear();
    CsLocker lock(cs_);
    RetryPendingAborts();
    Request request;
    request.op = "GET";
    request.method = "GET";
    request.key = key;
    if (length) {
        // Keeps offset + length from wrapping around to a small number and asking for a wrong
        // range.
        if (offset > UINT64_MAX - length) {
            SetWhy(why, "GET " + target_.bucket + "/" + key + ": the range ends beyond 2^64");
            return kBadAnswer;
        }
        // Both ends of an HTTP range are inclusive: offset 100 with length 50 is "bytes=100-149".
        request.range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    } else if (offset) {
        request.range = "bytes=" + std::to_string(offset) + "-";
    }
    std::vector<uint8_t> all;
    request.sink = out;
    // WriteBody stops the transfer beyond this, so a store that sends more than was asked for
    // cannot grow the buffer without bound.
    request.sinkLimit = length ? length : UINT64_MAX;
    Answer answer;
    int rc = Send(request, &answer, why);
    // Classify has no case for a 416 and returns kBadAnswer, hence the look at the status. The
    // caller gets success with an empty buffer, as at the end of a file.
    if (rc == kBadAnswer && answer.status == 416) {
        // The range begins at or after the end: nothing to read there.
        out->clear();
        return 0;
    }
    if (rc != 0) {
        // A transfer that broke off may have left its first bytes in the buffer; they must not
        // pass for a result.
        out->clear();
        return rc;
    }
    if (answer.status == 200 && offset) {
        // A store that ignores ranges answers the whole object (up to the limit): keep the window.
        SetWhy(why, "GET " + target_.bucket + "/" + key + ": the store answered the whole object to a ranged GET");
        out->clear();
        return kBadAnswer;
    }
    return 0;
}

int ArchiveS3Store::Head(const std::string& key, ObjectInfo* info, std::string* why) {
    if (key.empty()) {
        SetWhy(why, "HEAD " + target_.bucket + "/: an object needs a key");
        return kBadAnswer;
    }
    CsLocker lock(cs_);
    RetryPendingAborts();
    Request request;
    request.op = "HEAD";
    request.method = "HEAD";
    request.key = key;
    Answer answer;
    int rc = Send(request, &answer, why);
    if (rc != 0) return rc;
    // info may be null for a caller that only wants to know whether the object exists.
    if (info) {
        info->key = key;
        info->size = answer.contentLength;
        info->etag = answer.etag;
    }
    return 0;
}

// Deleting an object that is already gone succeeds, so a caller can repeat a delete whose answer
// was lost.
int ArchiveS3Store::Delete(const std::string& key, std::string* why) {
    // With an empty key the request would address the bucket itself.
    if (key.empty()) {
        SetWhy(why, "DELETE " + target_.bucket + "/: an object needs a key");
        return kBadAnswer;
    }
    CsLocker lock(cs_);
    RetryPendingAborts();
    Request request;
    request.op = "DELETE";
    request.method = "DELETE";
    request.key = key;
    Answer answer;
    int rc = Send(request, &answer, why);
    if (rc == kNotFound) {
        std::string code, message;
        ParseError(answer.body, &code, &message);
        // A missing bucket is no sign that the object was deleted; it rather points to a wrong
        // configuration and stays kNotFound.
        if (code != "NoSuchBucket") rc = 0;  // gone already
    }
    return rc;
}

// Collects the objects under prefix page by page while holding cs_ throughout. A failure on a
// later page also clears what earlier pages gave, so a caller never takes part of a listing for
// the whole.
int ArchiveS3Store::List(const std::string& prefix, std::vector<ObjectInfo>* out, std::string* why) {
    if (!out) return kBadAnswer;
    out->clear();
    CsLocker lock(cs_);
    RetryPendingAborts();
    std::string token;
    for (;;) {
        // With a page size of 1000, 2500 objects take three requests; the second and third carry
        // the token from the page before. Query puts the parameters in order.
        std::vector<std::pair<std::string, std::string>> params{
            {"list-type", "2"}, {"max-keys", std::to_string(options_.listPageSize)}, {"prefix", prefix}};
        if (!token.empty()) params.emplace_back("continuation-token", token);
        Request request;
        request.op = "LIST";
        request.method = "GET";
        request.query = Query(std::move(params));
        Answer answer;
        int rc = Send(request, &answer, why);
        if (rc != 0) {
            out->clear();
            return rc;
        }
        pugi::xml_document doc;
        pugi::xml_node result;
        if (doc.load_buffer(answer.body.data(), answer.body.size())) result = doc.child("ListBucketResult");
        // Empty both when the body is not XML and when its root is something else. It must not be
        // read as a bucket without objects.
        if (!result) {
            SetWhy(why, "LIST " + target_.bucket + "/" + prefix + ": the answer is no listing");
            out->clear();
            return kBadAnswer;
        }
        for (pugi::xml_node c = result.child("Contents"); c; c = c.next_sibling("Contents")) {
            ObjectInfo info;
            info.key = c.child_value("Key");
            info.size = std::strtoull(c.child_value("Size"), nullptr, 10);
            info.etag = Unquote(c.child_value("ETag"));
            out->push_back(std::move(info));
        }
        bool truncated = std::strcmp(result.child_value("IsTruncated"), "true") == 0;
        if (!truncated) break;
        std::string next = result.child_value("NextContinuationToken");
        // Asking again without a token, or with the same one, would bring the same page back and
        // the loop would not end.
        if (next.empty() || next == token) {
            SetWhy(why, "LIST " + target_.bucket + "/" + prefix + ": a truncated listing without a new continuation token");
            out->clear();
            return kBadAnswer;
        }
        token = next;
    }
    return 0;
}

#endif  // CORVANE_ARCHIVE_S3

}  // namespace Drovik::Corvane
