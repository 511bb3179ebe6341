// Receives the failures that background work meets (the root implements it).
#pragma once

#include <cstdint>

namespace Drovik::Corvane {

class ErrorObserver {
public:
    virtual void OnError(uint32_t code, uint64_t context) = 0;      // 0
    virtual void OnFileError(uint32_t code, uint64_t context) = 0;  // 1

protected:
    ~ErrorObserver() = default;
};

}  // namespace Drovik::Corvane
