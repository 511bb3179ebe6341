// BlockLeavingListener: told by the block allocator about a block whose records leave the volume,
// so that a tier above (the archive) can check that they were copied first.
//
// REQUIRES: called on the thread that reuses or frees the block (the writer thread), with the
// SchemaManager's lock held. An implementation must be quick, must not call the SchemaManager and
// must not take a lock that anyone holds around a SchemaManager call; it must not call observers
// (hand the news to a thread of its own).
#pragma once

#include "Platform/Bases/Guid.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"

namespace Drovik::Corvane {

class BlockLeavingListener {
public:
    // `entry`: the block's table entry as it stood before it left. `freed`: 0 reused by recording
    // for another stream, 1 freed (retention, a clock change).
    virtual void OnBlockLeaving(const Guid& volumeId, const SchemaEntry& entry, int freed) = 0;

protected:
    ~BlockLeavingListener() = default;
};

}  // namespace Drovik::Corvane
