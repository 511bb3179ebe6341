// ChangedEntries: the positions of the records of a table (block-table entries, last-block
// records) that changed in memory since the table was last written, so that a save writes only
// those. Marking is O(1) and never throws: when memory for the marks runs short the set says so
// (Overflowed) and the owner writes the whole table instead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace Drovik::Corvane {

class ChangedEntries {
public:
    void Mark(uint32_t index) noexcept {
        if (overflowed_) return;
        try {
            if (index >= marked_.size()) marked_.resize(std::max<size_t>(size_t{index} + 1, marked_.size() * 2), 0);
            if (marked_[index] != 0) return;
            marked_[index] = 1;
            list_.push_back(index);
        } catch (const std::bad_alloc&) {
            overflowed_ = true;
        }
    }
    // The marked positions in ascending order (sorts in place).
    const std::vector<uint32_t>& Sorted() {
        std::sort(list_.begin(), list_.end());
        return list_;
    }
    bool Empty() const { return list_.empty() && !overflowed_; }
    bool Overflowed() const { return overflowed_; }
    void Clear() noexcept {
        for (uint32_t index : list_) marked_[index] = 0;
        list_.clear();
        if (overflowed_) {
            marked_.clear();
            overflowed_ = false;
        }
    }

private:
    std::vector<uint8_t> marked_;
    std::vector<uint32_t> list_;
    bool overflowed_ = false;
};

}  // namespace Drovik::Corvane
