// What the recording writer tells the root.
#pragma once

#include <cstdint>

#include "Platform/Bases/Guid.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

// Callbacks that carry the writer's state, a stream's state and a block's allocation to whoever
// implements them. The destructor is protected and not virtual, so an implementer cannot be
// deleted through a pointer to this interface.
class WriteQueryImplObserver {
public:
    virtual void OnWriterStateChanged(uint32_t state) = 0;                                       // 0
    virtual void OnStreamStateChanged(const StreamId& stream, void* context, uint32_t* state) = 0;  // 1
    virtual void OnBlockAllocated(const StreamId& stream, const Drovik::Guid& volume, uint32_t* blockId,
                                  uint32_t overwritten) = 0;                                     // 2

protected:
    ~WriteQueryImplObserver() = default;
};

}  // namespace Drovik::Corvane
