/*
 * Keeps partial digest states of a table image in a binary tree, so that a change to a few entries
 * costs only their groups and the path above them. The nodes sit in one array: the root is 1, the
 * children of n are 2n and 2n + 1, and the leaves start at leaves_. Build has to succeed before
 * Update or Digest can; a failed Update empties the tree, and Digest then returns 0 until the next
 * successful Build.
 */
#include "Platform/Database/Impl/Table/CvnSchemaDigestTree.h"

#include <algorithm>
#include <new>

#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"

namespace Drovik::Corvane {

SchemaDigestTree::SchemaDigestTree() : crypto_(CreateCrypto(kCryptoDigest)) {}

SchemaDigestTree::~SchemaDigestTree() {
    if (crypto_ != nullptr) DestroyCrypto(crypto_);
}

// Keeps crypto_, so Build can be called again on the same object.
void SchemaDigestTree::Clear() {
    nodes_.clear();
    leaves_ = 0;
    count_ = 0;
    built_ = false;
}

void SchemaDigestTree::ComputeLeaf(const uint8_t* image, uint32_t group) {
    Node& leaf = nodes_[leaves_ + group];
    const uint64_t first = uint64_t{group} * kGroupEntries;
    // Groups past the end of the table get length 0; the test also stops count_ - first from
    // wrapping.
    const uint64_t entries = first >= count_ ? 0 : std::min<uint64_t>(kGroupEntries, count_ - first);
    leaf.length = entries * kSchemaEntrySize;
    leaf.state = crypto_->PieceState(image + kSchemaHeaderSize + first * kSchemaEntrySize,
                                     static_cast<uint32_t>(leaf.length));
}

void SchemaDigestTree::ComputeParent(uint32_t node) {
    const Node& left = nodes_[2 * node];
    const Node& right = nodes_[2 * node + 1];
    // The order matters: left covers the earlier bytes, and right.length tells how many bytes
    // follow them.
    nodes_[node].state = crypto_->CombineStates(left.state, right.state, right.length);
    nodes_[node].length = left.length + right.length;
}

bool SchemaDigestTree::Build(const uint8_t* image, uint32_t count) {
    Clear();
    if (crypto_ == nullptr || !crypto_->CanCombine() || image == nullptr) return false;
    if (kSchemaHeaderSize + uint64_t{count} * kSchemaEntrySize > crypto_->MaxCombinedLength()) return false;
    // Rounded up to a power of two so that all leaves share one level: 5 groups get 8 leaves and
    // 16 nodes, with slot 0 unused.
    uint32_t leaves = 1;
    while (leaves < GroupCount(count)) leaves *= 2;
    try {
        nodes_.assign(size_t{2} * leaves, Node());
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    leaves_ = leaves;
    count_ = count;
    for (uint32_t g = 0; g < leaves_; ++g) ComputeLeaf(image, g);
    // Runs downwards so that both children are ready before their parent. With a single leaf the
    // loop does not run, as that leaf is the root.
    for (uint32_t node = leaves_ - 1; node >= 1; --node) ComputeParent(node);
    built_ = true;
    return true;
}

// changed must name each existing entry whose bytes differ since the last call; one left out keeps
// its old state in the digest. Indexes at or past count are ignored.
bool SchemaDigestTree::Update(const uint8_t* image, uint32_t count, const std::vector<uint32_t>& changed) {
    if (!built_ || image == nullptr || count < count_) {
        Clear();
        return false;
    }
    // More groups than leaves: a new tree, twice as wide (growth comes one block at a time).
    if (GroupCount(count) > leaves_) return Build(image, count);
    if (kSchemaHeaderSize + uint64_t{count} * kSchemaEntrySize > crypto_->MaxCombinedLength()) {
        Clear();
        return false;
    }
    std::vector<uint32_t> dirty;
    try {
        dirty.reserve(changed.size() + 2);
        for (uint32_t index : changed)
            if (index < count) dirty.push_back(leaves_ + index / kGroupEntries);
        // A table that grew changes the length of its last old group and adds new ones.
        if (count > count_) {
            // The group the first new entry falls in. If groups held 100 entries, growing from 250
            // to 320 would recompute groups 2 and 3.
            const uint32_t from = count_ / kGroupEntries;
            for (uint32_t g = from; g < GroupCount(count); ++g) dirty.push_back(leaves_ + g);
        }
        // Must come before the leaves are computed, since ComputeLeaf cuts the last group at
        // count_.
        count_ = count;
        std::sort(dirty.begin(), dirty.end());
        dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
        for (uint32_t node : dirty) ComputeLeaf(image, node - leaves_);
        // Level by level up to the root, each parent once.
        while (!dirty.empty() && dirty.front() > 1) {
            // Halving keeps the list sorted, so unique needs no new sort. With 8 leaves, nodes 9,
            // 12 and 13 become 4 and 6, then 2 and 3, then 1.
            for (uint32_t& node : dirty) node /= 2;
            dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
            for (uint32_t node : dirty) ComputeParent(node);
        }
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    return true;
}

uint32_t SchemaDigestTree::Digest(const uint8_t* image, uint8_t* out, uint32_t capacity) const {
    if (!built_ || image == nullptr) return 0;
    // The header is hashed afresh on each call, so a change to it alone needs no Update.
    const uint64_t header = crypto_->PieceState(image, kSchemaHeaderSize);
    const Node& root = nodes_[1];
    return crypto_->StateDigest(crypto_->CombineStates(header, root.state, root.length), out, capacity);
}

}  // namespace Drovik::Corvane
