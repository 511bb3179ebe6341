// The S3 client against a real gateway on the loopback (scripts/objectstore.sh): every operation,
// multipart objects byte for byte, keys that need escaping, refusals, a missing bucket, an
// unreachable or silent endpoint, and the gateway stopped in the middle of an upload.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"
#include "objectstore/ObjectStoreEnv.h"

namespace Drovik::Corvane {
namespace {

using Testing::ObjectStoreEnv;
using Testing::PrivateGateway;
using Testing::UniqueBucket;

// The standard fixes the output of mt19937 for a given seed, so the same seed gives the same bytes
// on every run and a failure can be repeated. Each byte is the low 8 bits of one draw.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Checks with EXPECT because gtest's ASSERT macros only work in functions that return void. A
// failed open therefore still returns to the caller, which has to check the pointer before using
// it.
std::unique_ptr<ObjectStore> Open(const ArchiveTarget& target, const ArchiveS3Options& options = {}) {
    std::unique_ptr<ObjectStore> store;
    std::string why;
    EXPECT_EQ(MakeObjectStore(target, options, &store, &why), 0) << why;
    return store;
}

// gtest builds a new fixture for each test, so each test starts with an empty bucket of its own
// and may count or list objects without regard to the others. Tests that need other options or
// keys open a second client on a copy of target_.
class ObjectStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        gw_ = ObjectStoreEnv::FromEnvironment();
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies can
        // use store_ without checking it. A failed ASSERT further down has the same effect.
        if (!gw_.ok) {
            GTEST_SKIP() << gw_.why;
        }
        target_ = gw_.Target(UniqueBucket("client"));
        store_ = Open(target_);
        ASSERT_TRUE(store_);
        std::string why;
        ASSERT_EQ(store_->EnsureBucket(&why), 0) << why;
    }

    ObjectStoreEnv gw_;
    ArchiveTarget target_;
    std::unique_ptr<ObjectStore> store_;
};

TEST_F(ObjectStoreTest, PutHeadGetListDelete) {
    std::string why, etag;
    std::vector<uint8_t> data = RandomBytes(100000, 1);
    ASSERT_EQ(store_->Put("s/one", data.data(), data.size(), &etag, &why), 0) << why;
    EXPECT_EQ(etag.size(), 32u);  // a single PUT's ETag is the MD5 of the bytes
    ASSERT_EQ(store_->Put("s/two", "xy", 2, nullptr, &why), 0) << why;
    // Lies outside the "s/" prefix, so the listing below also shows that List filters.
    ASSERT_EQ(store_->Put("t/other", "z", 1, nullptr, &why), 0) << why;
    // A null pointer is allowed when the size is 0, and it makes a real object of no bytes that
    // can be read and listed.
    ASSERT_EQ(store_->Put("s/empty", nullptr, 0, nullptr, &why), 0) << why;

    ObjectInfo info;
    ASSERT_EQ(store_->Head("s/one", &info, &why), 0) << why;
    EXPECT_EQ(info.size, data.size());
    EXPECT_EQ(info.etag, etag);

    std::vector<uint8_t> got;
    // A length of 0 means "to the end", so offset 0 with length 0 reads the whole object.
    ASSERT_EQ(store_->Get("s/one", 0, 0, &got, &why), 0) << why;
    EXPECT_EQ(got, data);
    // `got` still holds the 100000 bytes of the previous GET, so the check for empty also shows
    // that Get replaces the vector's contents rather than adding to them.
    ASSERT_EQ(store_->Get("s/empty", 0, 0, &got, &why), 0) << why;
    EXPECT_TRUE(got.empty());

    std::vector<ObjectInfo> listed;
    // Keys come back in byte order, not in the order they were put: "s/empty", "s/one", "s/two".
    ASSERT_EQ(store_->List("s/", &listed, &why), 0) << why;
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].key, "s/empty");
    EXPECT_EQ(listed[1].key, "s/one");
    EXPECT_EQ(listed[1].size, data.size());
    EXPECT_EQ(listed[1].etag, etag);
    EXPECT_EQ(listed[2].key, "s/two");

    ASSERT_EQ(store_->Delete("s/one", &why), 0) << why;
    EXPECT_EQ(store_->Head("s/one", &info, &why), ObjectStore::kNotFound);
    EXPECT_EQ(store_->Get("s/one", 0, 10, &got, &why), ObjectStore::kNotFound);
    // The error text has to name the operation, the bucket with the key, and the HTTP status, so
    // that a log line is enough to find the object.
    EXPECT_NE(why.find("GET " + target_.bucket + "/s/one"), std::string::npos) << why;
    EXPECT_NE(why.find("404"), std::string::npos) << why;
    // Deleting what is not there succeeds.
    EXPECT_EQ(store_->Delete("s/one", &why), 0) << why;
    // `listed` still has three entries from before; a size of 2 shows both that the object is gone
    // and that List starts afresh.
    ASSERT_EQ(store_->List("s/", &listed, &why), 0) << why;
    EXPECT_EQ(listed.size(), 2u);
    // A second EnsureBucket finds it there.
    EXPECT_EQ(store_->EnsureBucket(&why), 0) << why;
}

// Ranges are clipped to the object, and one that starts at or past the end is a success with no
// bytes, not an error. For example offset 900 with length 500 on 1000 bytes gives the 100 bytes
// 900 to 999.
TEST_F(ObjectStoreTest, RangedGets) {
    std::vector<uint8_t> data = RandomBytes(1000, 2);
    std::string why;
    ASSERT_EQ(store_->Put("r", data.data(), data.size(), nullptr, &why), 0) << why;
    struct Case {
        uint64_t offset, length;
        size_t expectBegin, expectSize;  // into data
    } cases[] = {
        {0, 1, 0, 1},        // the first byte
        {10, 100, 10, 100},  // inside
        {999, 1, 999, 1},    // the last byte
        {900, 500, 900, 100},  // across the end: what there is
        {500, 0, 500, 500},  // from an offset to the end
        {1000, 10, 0, 0},    // at the end: nothing
        {5000, 10, 0, 0},    // beyond it: nothing
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> got;
        ASSERT_EQ(store_->Get("r", c.offset, c.length, &got, &why), 0) << why << " at " << c.offset;
        // When nothing is expected, expectBegin and expectSize are both 0, so the range is empty
        // and never points past the end of `data`.
        std::vector<uint8_t> want(data.begin() + static_cast<long>(c.expectBegin),
                                  data.begin() + static_cast<long>(c.expectBegin + c.expectSize));
        EXPECT_EQ(got, want) << "offset " << c.offset << " length " << c.length;
    }
}

TEST_F(ObjectStoreTest, ListingPagesThroughContinuation) {
    ArchiveS3Options options;
    // Seven keys at two to a page take four requests (2, 2, 2, 1), so the client has to follow the
    // continuation several times and also handle a last page that isn't full.
    options.listPageSize = 2;
    std::unique_ptr<ObjectStore> store = Open(target_, options);
    ASSERT_TRUE(store);
    std::string why;
    std::vector<std::string> keys;
    for (int i = 0; i < 7; ++i) {
        char key[32];
        // The zero padding makes byte order equal to numeric order, so `keys` can be compared with
        // the listing without sorting.
        std::snprintf(key, sizeof key, "page/%02d", i);
        keys.push_back(key);
        ASSERT_EQ(store->Put(key, "k", 1, nullptr, &why), 0) << why;
    }
    std::vector<ObjectInfo> listed;
    ASSERT_EQ(store->List("page/", &listed, &why), 0) << why;
    std::vector<std::string> got;
    for (const auto& i : listed) got.push_back(i.key);
    EXPECT_EQ(got, keys);
    ASSERT_EQ(store->List("none/", &listed, &why), 0) << why;
    EXPECT_TRUE(listed.empty());
}

// Parts one after the other and several at once (the last part short, more parts than
// connections) give the same object, byte for byte, with the multipart ETag.
TEST_F(ObjectStoreTest, MultipartObjectByteForByte) {
    const uint32_t seed = 3;
    // 17 MiB and 7 bytes in parts of 5 MiB: three full parts and one of 2 MiB and 7 bytes.
    std::vector<uint8_t> data = RandomBytes((17u << 20) + 7, seed);  // four parts, the last short
    for (unsigned connections : {1u, 3u}) {
        ArchiveS3Options options;
        // S3 accepts no smaller part than 5 MiB, except for the last one.
        options.partSize = 5u << 20;
        options.uploadConnections = connections;
        uint64_t lastSent = 0;
        std::mutex m;
        options.onSent = [&](uint64_t sent) {
            // With several connections, reports may come from more than one thread and out of
            // order, so the update is locked and keeps the largest value instead of the latest.
            std::lock_guard<std::mutex> lock(m);
            lastSent = std::max(lastSent, sent);
        };
        std::unique_ptr<ObjectStore> store = Open(target_, options);
        ASSERT_TRUE(store);
        const std::string key = "big" + std::to_string(connections);
        std::string why, etag;
        ASSERT_EQ(store->Put(key, data.data(), data.size(), &etag, &why), 0) << why;
        // A multipart ETag ends in a dash and the number of parts, which shows that the object
        // really went up in four parts.
        EXPECT_EQ(etag.substr(etag.size() - 2), "-4") << etag;
        EXPECT_EQ(lastSent, data.size()) << connections << " connections";
        ObjectInfo info;
        ASSERT_EQ(store->Head(key, &info, &why), 0) << why;
        EXPECT_EQ(info.size, data.size());
        EXPECT_EQ(info.etag, etag);
        std::vector<uint8_t> got;
        ASSERT_EQ(store->Get(key, 0, 0, &got, &why), 0) << why;
        EXPECT_TRUE(got == data) << "the object read back differs (seed " << seed << ", " << connections
                                 << " connections)";
        // A window across the first part's end.
        const uint64_t at = (5u << 20) - 100;
        ASSERT_EQ(store->Get(key, at, 300, &got, &why), 0) << why;
        // std::equal walks only the range of `got`, so a short or empty answer would pass the
        // comparison below if the size weren't checked first.
        ASSERT_EQ(got.size(), 300u);
        // The window starts at 5242780: its first 100 bytes end part one and the other 200 begin
        // part two, so parts joined wrongly would show here.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(at)));
        // Exactly one part: a single PUT.
        ASSERT_EQ(store->Put("onepart", data.data(), 5u << 20, &etag, &why), 0) << why;
        EXPECT_EQ(etag.find('-'), std::string::npos) << etag;
        // No upload is left open.
        EXPECT_EQ(static_cast<ArchiveS3Store*>(store.get())->PendingAborts(), 0u);
    }
}

TEST_F(ObjectStoreTest, KeysThatNeedEscaping) {
    // Each key breaks if one step of escaping is left out or done twice. "percent%41%2F" has to
    // travel as "percent%2541%252F", or the gateway would decode it to "percentA/"; an unescaped
    // "?" or "#" would end the path early.
    const char* keys[] = {
        "space in/name",         "plus+and&amp=eq",   "question?mark#hash", "percent%41%2F",
        "unicode/\xc3\xbc\xc3\x9f\xe2\x82\xac", "semi;colon,comma:at@", "tilde~star*paren()", "quote'dq\"",
        "double//slash/",        "brackets[]{}|^`",   "back\\slash",
    };
    std::string why;
    for (const char* key : keys) {
        std::string body = std::string("body of ") + key;
        ASSERT_EQ(store_->Put(key, body.data(), body.size(), nullptr, &why), 0) << key << ": " << why;
        ObjectInfo info;
        ASSERT_EQ(store_->Head(key, &info, &why), 0) << key << ": " << why;
        EXPECT_EQ(info.size, body.size()) << key;
        std::vector<uint8_t> got;
        ASSERT_EQ(store_->Get(key, 0, 0, &got, &why), 0) << key << ": " << why;
        EXPECT_EQ(std::string(got.begin(), got.end()), body) << key;
        std::vector<ObjectInfo> listed;
        // Here the key travels as a query parameter and comes back inside XML, two encodings that
        // the calls above don't use. The full key as prefix sorts before any longer key that
        // starts with it, so it has to be the first entry.
        ASSERT_EQ(store_->List(key, &listed, &why), 0) << key << ": " << why;
        ASSERT_FALSE(listed.empty()) << key;
        EXPECT_EQ(listed[0].key, key);
    }
    for (const char* key : keys) ASSERT_EQ(store_->Delete(key, &why), 0) << key << ": " << why;
    std::vector<ObjectInfo> listed;
    // An empty prefix lists the whole bucket. Anything left would mean that a PUT or a DELETE had
    // reached a differently spelled key.
    ASSERT_EQ(store_->List("", &listed, &why), 0) << why;
    EXPECT_TRUE(listed.empty());
}

TEST_F(ObjectStoreTest, VirtualHostStyleReachesTheSameBucket) {
    // With pathStyle off the bucket name moves from the URL's path into the host name, which also
    // changes what is signed.
    ArchiveTarget vhost = target_;
    vhost.pathStyle = false;
    // *.localhost is the loopback (libcurl resolves it itself); the gateway takes "localhost" as
    // its domain.
    vhost.endpoint.replace(vhost.endpoint.find("127.0.0.1"), 9, "localhost");
    std::unique_ptr<ObjectStore> store = Open(vhost);
    ASSERT_TRUE(store);
    std::string why;
    ASSERT_EQ(store->EnsureBucket(&why), 0) << why;
    ASSERT_EQ(store->Put("v/key one", "vhost", 5, nullptr, &why), 0) << why;
    std::vector<uint8_t> got;
    // Reads through the fixture's path-style client what the other one wrote; if the two styles
    // led to different buckets, this would be kNotFound.
    ASSERT_EQ(store_->Get("v/key one", 0, 0, &got, &why), 0) << why;
    EXPECT_EQ(std::string(got.begin(), got.end()), "vhost");
    std::vector<ObjectInfo> listed;
    ASSERT_EQ(store->List("v/", &listed, &why), 0) << why;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].key, "v/key one");
    ASSERT_EQ(store->Delete("v/key one", &why), 0) << why;
}

// Refusals name the operation and the status, never the keys.
TEST_F(ObjectStoreTest, WrongKeysAreDeniedWithoutShowingThem) {
    // Both cases answer 403, but for different reasons: a known access key with a signature made
    // from another secret, and an access key the gateway has never heard of. Only the store's code
    // in the error text tells them apart.
    struct Case {
        const char* what;
        std::string access, secret;
        const char* storeCode;
    } cases[] = {
        {"wrong secret", gw_.accessKey, gw_.secretKey + "x", "SignatureDoesNotMatch"},
        {"unknown access key", "CVNNOSUCHKEY0000", gw_.secretKey, "InvalidAccessKeyId"},
    };
    for (const Case& c : cases) {
        ArchiveTarget target = target_;
        target.accessKey = c.access;
        target.secretKey = c.secret;
        std::unique_ptr<ObjectStore> store = Open(target);
        ASSERT_TRUE(store);
        std::string why;
        EXPECT_EQ(store->Put("k", "v", 1, nullptr, &why), ObjectStore::kDenied) << c.what;
        EXPECT_NE(why.find("PUT " + target_.bucket + "/k: HTTP 403"), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find(c.storeCode), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(why.find(c.secret), std::string::npos) << c.what;
        EXPECT_EQ(why.find(c.access), std::string::npos) << c.what;
        std::vector<uint8_t> got;
        EXPECT_EQ(store->Get("k", 0, 0, &got, &why), ObjectStore::kDenied) << c.what << ": " << why;
        EXPECT_EQ(store->EnsureBucket(&why), ObjectStore::kDenied) << c.what << ": " << why;
    }
    // Another user's keys are good, but they have no right on this bucket.
    ObjectStoreEnv other = ObjectStoreEnv::FromEnvironment("keys-other");
    ASSERT_TRUE(other.ok) << other.why;
    // The second user's keys with the first user's bucket name: the signature is accepted and the
    // refusal comes from the bucket's rights.
    ArchiveTarget target = other.Target(target_.bucket);
    std::unique_ptr<ObjectStore> store = Open(target);
    std::string why;
    EXPECT_EQ(store->EnsureBucket(&why), ObjectStore::kDenied) << why;
    EXPECT_EQ(store->Put("k", "v", 1, nullptr, &why), ObjectStore::kDenied) << why;
    std::vector<ObjectInfo> listed;
    EXPECT_EQ(store->List("", &listed, &why), ObjectStore::kDenied) << why;
}

TEST_F(ObjectStoreTest, MissingBucketIsNotFoundUntilEnsured) {
    ArchiveTarget target = gw_.Target(UniqueBucket("missing"));
    std::unique_ptr<ObjectStore> store = Open(target);
    ASSERT_TRUE(store);
    std::string why;
    // A missing bucket gives the same code as a missing key, so callers have to look at the text
    // for NoSuchBucket to tell them apart.
    EXPECT_EQ(store->Put("k", "v", 1, nullptr, &why), ObjectStore::kNotFound);
    EXPECT_NE(why.find("NoSuchBucket"), std::string::npos) << why;
    std::vector<ObjectInfo> listed;
    EXPECT_EQ(store->List("", &listed, &why), ObjectStore::kNotFound) << why;
    // Deleting a missing key succeeds only when the bucket exists; without the bucket it is an
    // error.
    EXPECT_EQ(store->Delete("k", &why), ObjectStore::kNotFound) << why;
    ASSERT_EQ(store->EnsureBucket(&why), 0) << why;
    EXPECT_EQ(store->Put("k", "v", 1, nullptr, &why), 0) << why;
}

// A user that may not make buckets: the missing bucket stays missing, with a line that says so.
TEST_F(ObjectStoreTest, MissingBucketThatTheKeysMayNotCreate) {
    ObjectStoreEnv limited = ObjectStoreEnv::FromEnvironment("keys-nobuckets");
    ASSERT_TRUE(limited.ok) << limited.why;
    std::unique_ptr<ObjectStore> store = Open(limited.Target(UniqueBucket("refused")));
    ASSERT_TRUE(store);
    std::string why;
    // The result is kNotFound and not kDenied, although the store refused the creation: what the
    // caller has to act on is that the bucket isn't there.
    EXPECT_EQ(store->EnsureBucket(&why), ObjectStore::kNotFound) << why;
    EXPECT_NE(why.find("may not create it"), std::string::npos) << why;
}

// A loopback port where nothing listens: refused at once. A port that accepts and never answers:
// the low-speed timeout ends the call.
TEST(ObjectStoreEndpointTest, UnreachableAndSilentEndpoints) {
    // The gateway only decides whether the test runs; all the calls below go to the sockets made
    // here.
    ObjectStoreEnv gw = ObjectStoreEnv::FromEnvironment();
    if (!gw.ok) {
        GTEST_SKIP() << gw.why;
    }
    for (bool listening : {false, true}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0, so the kernel picks a free port, and getsockname then tells which
        // one.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        if (listening) {
            ASSERT_EQ(listen(fd, 8), 0);  // the kernel accepts; nobody answers
        }
        ArchiveTarget target;
        target.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        target.bucket = "nobody-here";
        target.accessKey = "a";
        target.secretKey = "s";
        ArchiveS3Options options;
        options.connectTimeoutMs = 2000;
        // In the listening round the connection succeeds, so connectTimeoutMs can't end the call;
        // only this limit on a silent transfer does.
        options.lowSpeedSeconds = 1;
        std::unique_ptr<ObjectStore> store = Open(target, options);
        ASSERT_TRUE(store);
        std::string why;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(store->Put("k", "v", 1, nullptr, &why), ObjectStore::kUnreachable) << why;
        EXPECT_NE(why.find("PUT nobody-here/k: the store is unreachable"), std::string::npos) << why;
        std::vector<uint8_t> got;
        EXPECT_EQ(store->Get("k", 0, 1, &got, &why), ObjectStore::kUnreachable) << why;
        EXPECT_EQ(store->EnsureBucket(&why), ObjectStore::kUnreachable) << why;
        // A bound against a hang, far above the timeouts set.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        // The socket stays open until the calls are done, so that no other program can take the
        // port in the meantime.
        close(fd);
    }
}

// The gateway goes away in the middle of an upload, single PUT and multipart alike: the upload
// answers kUnreachable, leaves no object (and no open multipart upload once the store is back),
// and the next upload succeeds.
TEST(ObjectStoreOutageTest, GatewayStoppedMidUpload) {
    PrivateGateway gateway;
    if (!gateway.env().ok) {
        GTEST_SKIP() << gateway.env().why;
    }
    ArchiveTarget target = gateway.env().Target(UniqueBucket("outage"));

    // The part size alone picks the path: 48 MiB fits in one part of 64 MiB and goes as a single
    // PUT, while parts of 5 MiB make ten, the last of 3 MiB.
    struct Case {
        const char* what;
        size_t size;
        size_t partSize;
    } cases[] = {
        {"single PUT", 48u << 20, 64u << 20},
        {"multipart", 48u << 20, 5u << 20},
    };
    for (const Case& c : cases) {
        // Declared before the client, and so destroyed after it, because the client's onSent
        // callback refers to all three.
        std::mutex m;
        std::condition_variable cv;
        bool halfway = false;
        ArchiveS3Options options;
        options.partSize = c.partSize;
        // At 4 MiB a second the single PUT takes about 12 seconds, which leaves time to stop the
        // gateway after the 6 MiB mark and well before the end.
        options.maxSendBytesPerSecond = 4u << 20;  // per connection: seconds for the object
        options.onSent = [&](uint64_t sent) {
            // Past 6 MiB of the object (into its second part) the upload is well under way.
            if (sent > (6u << 20)) {
                // The flag is set under the lock so that the change can't fall between the
                // waiter's check and its sleep, where the notification would be lost.
                std::lock_guard<std::mutex> lock(m);
                halfway = true;
                cv.notify_all();
            }
        };
        std::unique_ptr<ObjectStore> store = Open(target, options);
        ASSERT_TRUE(store);
        std::string why;
        ASSERT_EQ(store->EnsureBucket(&why), 0) << why;
        std::vector<uint8_t> data = RandomBytes(c.size, 4);

        int rc = 0;
        std::string putWhy;
        std::thread upload([&] { rc = store->Put("cut", data.data(), data.size(), nullptr, &putWhy); });
        {
            std::unique_lock<std::mutex> lock(m);
            // The predicate covers an upload that passes the mark before the wait begins. The lock
            // is released at the end of this block, so callbacks aren't held up while the gateway
            // stops.
            bool reached = cv.wait_for(lock, std::chrono::seconds(60), [&] { return halfway; });
            // EXPECT and not ASSERT until the join: an early return would destroy a joinable
            // std::thread, which ends the whole program.
            EXPECT_TRUE(reached) << c.what << ": the upload did not get under way";
        }
        EXPECT_TRUE(gateway.StopGateway()) << c.what;
        // rc and putWhy are written by the upload thread and may be read only after this join.
        upload.join();
        EXPECT_EQ(rc, ObjectStore::kUnreachable) << c.what << ": " << putWhy;

        ASSERT_TRUE(gateway.StartGateway()) << c.what;
        // No rate limit and no callback, so the checks and the second upload run at full speed.
        ArchiveS3Options plain;
        plain.partSize = c.partSize;
        std::unique_ptr<ObjectStore> fresh = Open(target, plain);
        ObjectInfo info;
        EXPECT_EQ(fresh->Head("cut", &info, &why), ObjectStore::kNotFound) << c.what << ": " << why;
        // The first call after the outage aborts what the outage left open.
        std::vector<ObjectInfo> listed;
        // Has to be the client that did the upload, since the list of uploads still to abort is
        // its own; `fresh` knows nothing of them.
        ASSERT_EQ(store->List("cut", &listed, &why), 0) << why;
        EXPECT_TRUE(listed.empty()) << c.what;
        EXPECT_EQ(static_cast<ArchiveS3Store*>(store.get())->PendingAborts(), 0u) << c.what;
        ASSERT_EQ(fresh->Put("cut", data.data(), data.size(), nullptr, &why), 0) << c.what << ": " << why;
        std::vector<uint8_t> got;
        ASSERT_EQ(fresh->Get("cut", 0, 0, &got, &why), 0) << why;
        EXPECT_TRUE(got == data) << c.what;
        // Both cases use the same bucket and key, and the next one expects to find no object after
        // its outage.
        ASSERT_EQ(fresh->Delete("cut", &why), 0) << why;
    }
}

}  // namespace
}  // namespace Drovik::Corvane
