// The object-store factory without a store: targets it refuses before sending anything, and the
// answer of a build without the S3 client. (The client against a real gateway: tests/objectstore/.)
#include <gtest/gtest.h>

#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"

namespace Drovik::Corvane {
namespace {

// Drives the object-store factory and judges it by its return code, the store pointer and the
// explanation it gives. Each case starts from this acceptable target and departs from it in a
// known way, so a refusal can be traced to the changed property. The build flag decides which
// tests exist: acceptance and refusal with the client, or the single not-built-in answer without
// it.
ArchiveTarget GoodTarget() {
    ArchiveTarget t;
    t.endpoint = "http://127.0.0.1:7480";
    t.bucket = "corvane-archive";
    t.accessKey = "access";
    t.secretKey = "secret";
    return t;
}

#if CORVANE_ARCHIVE_S3

TEST(ArchiveS3StoreTest, AcceptsTargetsOfBothStyles) {
    for (bool pathStyle : {true, false}) {
        // Success may not depend on a server answering, as these hosts need not exist. The last
        // endpoint shows that a lone trailing slash does not count as a path.
        for (const char* endpoint : {"http://127.0.0.1:7480", "https://store.example:443", "http://host/"}) {
            ArchiveTarget t = GoodTarget();
            t.endpoint = endpoint;
            t.pathStyle = pathStyle;
            std::unique_ptr<ObjectStore> store;
            std::string why;
            EXPECT_EQ(MakeObjectStore(t, ArchiveS3Options{}, &store, &why), 0) << endpoint << ": " << why;
            EXPECT_TRUE(store) << endpoint;
        }
    }
}

TEST(ArchiveS3StoreTest, RefusesTargetsItCannotUse) {
    struct Case {
        const char* what;
        const char* endpoint;
        const char* bucket;
        // The usual 16 MiB is acceptable; the last row uses 5 MiB - 1 = 5242879, one byte under
        // the smallest part S3 takes for all but the last part.
        size_t partSize;
    } cases[] = {
        {"no scheme", "127.0.0.1:7480", "corvane-archive", 16u << 20},
        {"another scheme", "ftp://127.0.0.1", "corvane-archive", 16u << 20},
        {"no host", "http://", "corvane-archive", 16u << 20},
        {"a path", "http://127.0.0.1:7480/bucket", "corvane-archive", 16u << 20},
        {"user info", "http://user:pw@127.0.0.1", "corvane-archive", 16u << 20},
        {"a query", "http://127.0.0.1?x=1", "corvane-archive", 16u << 20},
        {"no bucket", "http://127.0.0.1", "", 16u << 20},
        {"short bucket", "http://127.0.0.1", "ab", 16u << 20},
        {"upper case", "http://127.0.0.1", "Corvane", 16u << 20},
        {"slash in bucket", "http://127.0.0.1", "a/b", 16u << 20},
        {"leading hyphen", "http://127.0.0.1", "-bucket", 16u << 20},
        {"trailing dot", "http://127.0.0.1", "bucket.", 16u << 20},
        {"long bucket", "http://127.0.0.1", "a123456789012345678901234567890123456789012345678901234567890123", 16u << 20},
        {"parts too small", "http://127.0.0.1", "corvane-archive", (5u << 20) - 1},
    };
    // Each name holds something beyond letters, digits and hyphens: a colon, markup or a space.
    const char* regions[] = {"us:east", "eu-west-1</LocationConstraint>", "a b"};
    for (const Case& c : cases) {
        ArchiveTarget t = GoodTarget();
        t.endpoint = c.endpoint;
        t.bucket = c.bucket;
        ArchiveS3Options options;
        options.partSize = c.partSize;
        std::unique_ptr<ObjectStore> store;
        std::string why;
        EXPECT_EQ(MakeObjectStore(t, options, &store, &why), ObjectStore::kBadAnswer) << c.what;
        EXPECT_FALSE(store) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        // The explanation may end up in a log, so it must not repeat the target's secret key,
        // whose value is the text searched for.
        EXPECT_EQ(why.find("secret"), std::string::npos) << c.what << ": " << why;
    }
    // Endpoint, bucket and part size stay acceptable here, so only the region can cause the
    // refusal.
    for (const char* region : regions) {
        ArchiveTarget t = GoodTarget();
        t.region = region;
        std::unique_ptr<ObjectStore> store;
        std::string why;
        EXPECT_EQ(MakeObjectStore(t, ArchiveS3Options{}, &store, &why), ObjectStore::kBadAnswer) << region;
        EXPECT_FALSE(store) << region;
    }
}

#else

TEST(ArchiveS3StoreTest, ThisBuildHasNoClient) {
    std::unique_ptr<ObjectStore> store;
    // The target itself is valid, so this code cannot stem from a bad setting. The overload
    // without options must agree with the longer one below.
    EXPECT_EQ(MakeObjectStore(GoodTarget(), &store), ObjectStore::kNotBuiltIn);
    EXPECT_FALSE(store);
    std::string why;
    EXPECT_EQ(MakeObjectStore(GoodTarget(), ArchiveS3Options{}, &store, &why), ObjectStore::kNotBuiltIn);
    EXPECT_NE(why.find("without libcurl"), std::string::npos) << why;
}

#endif

}  // namespace
}  // namespace Drovik::Corvane
