// The reference count behind every Unknown: allocated separately, guarded by its own lock.
#pragma once

#include <cstdint>

#include "Platform/Bases/Cs.h"

namespace Drovik::Corvane {

class UnknownImpl {
public:
    UnknownImpl() = default;
    virtual ~UnknownImpl() = default;
    UnknownImpl(const UnknownImpl&) = delete;
    UnknownImpl& operator=(const UnknownImpl&) = delete;

    uint64_t count = 0;  // starts at 0; the one who hands an object out adds the first reference
    Drovik::Cs lock;     // guards count
};

}  // namespace Drovik::Corvane
