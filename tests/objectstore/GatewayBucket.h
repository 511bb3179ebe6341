// A bucket of its own on the suites' gateway, for tests of the archive tier's logic that need to
// damage objects, count GETs or take the store away, all on the real S3 client:
//
//   GatewayBucket bucket("cache");
//   if (!bucket.ok()) GTEST_SKIP() << bucket.why();
//   bucket.store().Put(key, ...);               // the test's own connection
//   ASSERT_TRUE(bucket.FlipByte(key, 5000));    // GET, flip, PUT back
//   auto reader = std::make_unique<...>(bucket.Connect());
//
// CountingStore counts the GETs that go through it; SwitchableStore hands every call either to a
// store of the bucket or, while "away", to a client of a loopback port where nothing listens (a
// socket bound and never listening, held for the test's life, so no other program takes it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"
#include "Platform/Database/Impl/Archive/CvnObjectStore.h"
#include "objectstore/ObjectStoreEnv.h"

namespace Drovik::Corvane::Testing {

// A loopback port bound to a socket that never listens: connections to it are refused.
class DeadPort {
public:
    DeadPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~DeadPort() {
        if (fd_ >= 0) close(fd_);
    }
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;
    // 0 when no port could be had.
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Counts the GETs it hands to `target` (not owned).
class CountingStore : public ObjectStore {
public:
    explicit CountingStore(ObjectStore* target) : target_(target) {}
    int EnsureBucket(std::string* why) override { return target_->EnsureBucket(why); }
    int Put(const std::string& key, const void* data, size_t size, std::string* etag, std::string* why) override {
        return target_->Put(key, data, size, etag, why);
    }
    int Get(const std::string& key, uint64_t offset, uint64_t length, std::vector<uint8_t>* out,
            std::string* why) override {
        ++gets_;
        return target_->Get(key, offset, length, out, why);
    }
    int Head(const std::string& key, ObjectInfo* info, std::string* why) override {
        return target_->Head(key, info, why);
    }
    int Delete(const std::string& key, std::string* why) override { return target_->Delete(key, why); }
    int List(const std::string& prefix, std::vector<ObjectInfo>* out, std::string* why) override {
        return target_->List(prefix, out, why);
    }
    uint64_t Gets() const { return gets_.load(); }

private:
    ObjectStore* target_;
    std::atomic<uint64_t> gets_{0};
};

// Hands every call to the bucket's store or, while away, to the client of a dead port.
class SwitchableStore : public ObjectStore {
public:
    SwitchableStore(std::unique_ptr<ObjectStore> present, std::unique_ptr<ObjectStore> away,
                    std::shared_ptr<std::atomic<bool>> isAway)
        : present_(std::move(present)), away_(std::move(away)), isAway_(std::move(isAway)) {}
    int EnsureBucket(std::string* why) override { return Now().EnsureBucket(why); }
    int Put(const std::string& key, const void* data, size_t size, std::string* etag, std::string* why) override {
        return Now().Put(key, data, size, etag, why);
    }
    int Get(const std::string& key, uint64_t offset, uint64_t length, std::vector<uint8_t>* out,
            std::string* why) override {
        return Now().Get(key, offset, length, out, why);
    }
    int Head(const std::string& key, ObjectInfo* info, std::string* why) override { return Now().Head(key, info, why); }
    int Delete(const std::string& key, std::string* why) override { return Now().Delete(key, why); }
    int List(const std::string& prefix, std::vector<ObjectInfo>* out, std::string* why) override {
        return Now().List(prefix, out, why);
    }

private:
    ObjectStore& Now() { return isAway_->load() ? *away_ : *present_; }
    std::unique_ptr<ObjectStore> present_;
    std::unique_ptr<ObjectStore> away_;
    std::shared_ptr<std::atomic<bool>> isAway_;
};

class GatewayBucket {
public:
    explicit GatewayBucket(const std::string& purpose) {
        env_ = ObjectStoreEnv::FromEnvironment();
        if (!env_.ok) {
            why_ = env_.why;
            return;
        }
        target_ = env_.Target(UniqueBucket(purpose));
        store_ = Connect();
        if (store_ == nullptr) return;
        std::string why;
        if (store_->EnsureBucket(&why) != 0) {
            why_ = "bucket " + target_.bucket + ": " + why;
            store_.reset();
            return;
        }
        if (dead_.Port() == 0) {
            why_ = "no loopback port for an absent store";
            store_.reset();
        }
    }

    bool ok() const { return store_ != nullptr; }
    const std::string& why() const { return why_; }
    const ArchiveTarget& target() const { return target_; }
    // The test's own connection to the bucket.
    ObjectStore& store() { return *store_; }

    // A new client of the bucket (null, with why(), when it could not be made).
    std::unique_ptr<ObjectStore> Connect() {
        std::unique_ptr<ObjectStore> out;
        std::string why;
        if (MakeObjectStore(target_, ArchiveS3Options(), &out, &why) != 0) {
            why_ = "no S3 client: " + why;
            return nullptr;
        }
        return out;
    }
    // A client of the bucket that a test can send to the dead port and back (SetAway).
    std::unique_ptr<ObjectStore> ConnectSwitchable() {
        ArchiveTarget away = target_;
        away.endpoint = "http://127.0.0.1:" + std::to_string(dead_.Port());
        std::unique_ptr<ObjectStore> absent;
        ArchiveS3Options options;
        options.connectTimeoutMs = 1000;
        if (MakeObjectStore(away, options, &absent, nullptr) != 0) return nullptr;
        std::unique_ptr<ObjectStore> present = Connect();
        if (present == nullptr) return nullptr;
        return std::make_unique<SwitchableStore>(std::move(present), std::move(absent), away_);
    }
    void SetAway(bool away) { away_->store(away); }

    // GETs the object, flips the bits of the byte at `offset`, PUTs it back; false when there is
    // no such byte or a request failed.
    bool FlipByte(const std::string& key, uint64_t offset) {
        std::vector<uint8_t> bytes;
        if (store_->Get(key, 0, 0, &bytes, nullptr) != 0 || offset >= bytes.size()) return false;
        bytes[offset] ^= 0xFF;
        return store_->Put(key, bytes.data(), bytes.size(), nullptr, nullptr) == 0;
    }
    // GETs the object and PUTs back its first `size` bytes.
    bool Truncate(const std::string& key, uint64_t size) {
        std::vector<uint8_t> bytes;
        if (store_->Get(key, 0, 0, &bytes, nullptr) != 0 || size > bytes.size()) return false;
        bytes.resize(size);
        return store_->Put(key, bytes.data(), bytes.size(), nullptr, nullptr) == 0;
    }

private:
    ObjectStoreEnv env_;
    std::string why_;
    ArchiveTarget target_;
    DeadPort dead_;
    std::shared_ptr<std::atomic<bool>> away_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<ObjectStore> store_;
};

}  // namespace Drovik::Corvane::Testing
