// SchemaDigestTree: the digest of the block table kept in memory, so that a save feeds only the
// entries that changed instead of the whole table.
//
// The table (header, then entries of 101 bytes) is cut into groups of kGroupEntries entries; each
// group keeps the digest state of its bytes alone, and a binary tree over the groups keeps the
// state of every run of groups (the Crypto's piecewise operations join two states). A change of
// one entry costs one group's bytes and a join per tree level; the result is the digest that
// WriteDigest computes from the file, byte for byte.
//
// Needs a digest that can be taken piecewise (Crypto::CanCombine, type 1 does); Build answers
// false otherwise and the caller digests the whole table. No lock: the Schema that owns it is
// serialised by the SchemaManager's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Bases/Crypto.h"

namespace Drovik::Corvane {

class SchemaDigestTree {
public:
    static constexpr uint32_t kGroupEntries = 16;

    SchemaDigestTree();
    ~SchemaDigestTree();
    SchemaDigestTree(const SchemaDigestTree&) = delete;
    SchemaDigestTree& operator=(const SchemaDigestTree&) = delete;

    // Takes the states of `image` anew: the 65-byte header and `count` entries after it. False
    // when the digest cannot be taken piecewise, the table is too long for it, or memory is short;
    // the tree is then empty.
    bool Build(const uint8_t* image, uint32_t count);
    // The entries at `changed` were rewritten in `image`, which now holds `count` entries (no
    // fewer than before: a table only grows). False when the tree is empty or cannot follow
    // (the tree is then empty; Build it again).
    bool Update(const uint8_t* image, uint32_t count, const std::vector<uint32_t>& changed);
    // The digest of the header and entries of `image` (the header is read again: it is 65 bytes
    // and changes with most saves). Returns its length (0 when the tree is empty or the digest
    // does not fit `capacity`).
    uint32_t Digest(const uint8_t* image, uint8_t* out, uint32_t capacity) const;

    bool IsBuilt() const { return built_; }
    uint32_t GetEntryCount() const { return count_; }
    void Clear();

private:
    struct Node {
        uint64_t state = 0;
        uint64_t length = 0;
    };
    uint32_t GroupCount(uint32_t entries) const { return (entries + kGroupEntries - 1) / kGroupEntries; }
    void ComputeLeaf(const uint8_t* image, uint32_t group);
    void ComputeParent(uint32_t node);

    Crypto* crypto_;
    std::vector<Node> nodes_;  // implicit tree: root at 1, leaves at [leaves_, 2 x leaves_)
    uint32_t leaves_ = 0;      // a power of two, at least the group count
    uint32_t count_ = 0;       // entries covered
    bool built_ = false;
};

}  // namespace Drovik::Corvane
