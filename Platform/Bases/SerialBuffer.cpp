#include "SerialBuffer.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Drovik {

SerialBuffer::~SerialBuffer() { Clear(); }

bool SerialBuffer::SetMaxSize(size_t size) {
    if (size <= capacity_) {
        size_ = size;
        return true;
    }
    // No object can be larger than PTRDIFF_MAX bytes.
    constexpr size_t kMaxBytes = static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max());
    if (size > kMaxBytes) return false;
    // Grow geometrically so that a buffer reused for ever larger records is reallocated rarely.
    size_t grown = capacity_ > kMaxBytes / 2 ? size : capacity_ * 2;
    size_t want = grown > size ? grown : size;
    auto* fresh = static_cast<uint8_t*>(std::malloc(want));
    if (fresh == nullptr && want != size) {
        want = size;
        fresh = static_cast<uint8_t*>(std::malloc(want));
    }
    if (fresh == nullptr) return false;
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    std::free(data_);
    data_ = fresh;
    capacity_ = want;
    size_ = size;
    return true;
}

void SerialBuffer::Clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

}  // namespace Drovik
