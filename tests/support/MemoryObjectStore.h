// An object store held in memory, for the tests of the archive tier's logic that run on every
// platform (the Windows build has no object-store client). It keeps objects by key, answers
// ranged GETs exactly, lists in key order, and lets a test take the store away (every call then
// answers kUnreachable), count the GETs, and damage an object in place. The tests against a real
// S3 service use the gateway of scripts/objectstore.sh instead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Archive/CvnObjectStore.h"

namespace CorvaneTest {

class MemoryObjectStore : public Drovik::Corvane::ObjectStore {
public:
    int EnsureBucket(std::string*) override { return Away() ? kUnreachable : 0; }
    int Put(const std::string& key, const void* data, size_t size, std::string* etag, std::string*) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (away_) return kUnreachable;
        const auto* bytes = static_cast<const uint8_t*>(data);
        objects_[key].assign(bytes, bytes + size);
        if (etag != nullptr) etag->clear();
        return 0;
    }
    int Get(const std::string& key, uint64_t offset, uint64_t length, std::vector<uint8_t>* out,
            std::string* why) override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++gets_;
        if (away_) return kUnreachable;
        auto it = objects_.find(key);
        if (it == objects_.end()) {
            if (why != nullptr) *why = "no such object " + key;
            return kNotFound;
        }
        const std::vector<uint8_t>& bytes = it->second;
        const uint64_t begin = std::min<uint64_t>(offset, bytes.size());
        const uint64_t end = length == 0 ? bytes.size() : std::min<uint64_t>(bytes.size(), offset + length);
        out->assign(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end));
        return 0;
    }
    int Head(const std::string& key, Drovik::Corvane::ObjectInfo* info, std::string*) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (away_) return kUnreachable;
        auto it = objects_.find(key);
        if (it == objects_.end()) return kNotFound;
        info->key = key;
        info->size = it->second.size();
        return 0;
    }
    int Delete(const std::string& key, std::string*) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (away_) return kUnreachable;
        objects_.erase(key);
        return 0;
    }
    int List(const std::string& prefix, std::vector<Drovik::Corvane::ObjectInfo>* out, std::string*) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (away_) return kUnreachable;
        out->clear();
        for (const auto& [key, bytes] : objects_)
            if (key.compare(0, prefix.size(), prefix) == 0) out->push_back({key, bytes.size(), ""});
        return 0;
    }

    // ---- for the tests ----
    void SetAway(bool away) {
        std::lock_guard<std::mutex> hold(mutex_);
        away_ = away;
    }
    bool Away() {
        std::lock_guard<std::mutex> hold(mutex_);
        return away_;
    }
    uint64_t Gets() {
        std::lock_guard<std::mutex> hold(mutex_);
        return gets_;
    }
    // Flips the bits of the byte at `offset` of the object; false when there is no such byte.
    bool FlipByte(const std::string& key, uint64_t offset) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = objects_.find(key);
        if (it == objects_.end() || offset >= it->second.size()) return false;
        it->second[offset] ^= 0xFF;
        return true;
    }
    bool Truncate(const std::string& key, uint64_t size) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = objects_.find(key);
        if (it == objects_.end() || size > it->second.size()) return false;
        it->second.resize(size);
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<uint8_t>> objects_;
    bool away_ = false;
    uint64_t gets_ = 0;
};

// Hands every call to another store (not owned): two readers, or a reader and a test, on one store.
class ForwardingObjectStore : public Drovik::Corvane::ObjectStore {
public:
    explicit ForwardingObjectStore(Drovik::Corvane::ObjectStore* target) : target_(target) {}
    int EnsureBucket(std::string* why) override { return target_->EnsureBucket(why); }
    int Put(const std::string& key, const void* data, size_t size, std::string* etag, std::string* why) override {
        return target_->Put(key, data, size, etag, why);
    }
    int Get(const std::string& key, uint64_t offset, uint64_t length, std::vector<uint8_t>* out,
            std::string* why) override {
        return target_->Get(key, offset, length, out, why);
    }
    int Head(const std::string& key, Drovik::Corvane::ObjectInfo* info, std::string* why) override {
        return target_->Head(key, info, why);
    }
    int Delete(const std::string& key, std::string* why) override { return target_->Delete(key, why); }
    int List(const std::string& prefix, std::vector<Drovik::Corvane::ObjectInfo>* out, std::string* why) override {
        return target_->List(prefix, out, why);
    }

private:
    Drovik::Corvane::ObjectStore* target_;
};

}  // namespace CorvaneTest
