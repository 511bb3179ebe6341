// A growable byte buffer. Clients receive played-back records in one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Export.h"

namespace Drovik {

class DROVIK_API SerialBuffer {
public:
    SerialBuffer() = default;
    ~SerialBuffer();
    SerialBuffer(const SerialBuffer&) = delete;
    SerialBuffer& operator=(const SerialBuffer&) = delete;

    // Makes the buffer hold at least size bytes (keeping the first bytes); the size in use becomes
    // size. Returns false when memory cannot be had (the buffer is then unchanged).
    bool SetMaxSize(size_t size);
    uint8_t* GetBuffer() { return data_; }
    const uint8_t* GetBuffer() const { return data_; }
    // Bytes in use (the last SetMaxSize) and bytes allocated.
    size_t GetSize() const { return size_; }
    size_t GetCapacity() const { return capacity_; }
    // Frees the memory.
    void Clear();

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace Drovik
