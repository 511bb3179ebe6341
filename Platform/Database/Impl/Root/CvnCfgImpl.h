// CfgImpl: a thin accessor to the configuration values kept by the root. Applies the rules of the
// DatabaseMode and notifies the client's observer of changes. A new object per request.
#pragma once

#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;

class CfgImpl : public Cfg {
public:
    CfgImpl(RootServices* root, ErrorHandler* errorHandler);
    ~CfgImpl() override;  // tells the root (which ignores it)

    int GetOptions(uint64_t* out) override;
    int GetOverwriteMode(uint32_t* out) override;
    int GetTimeSyncMode(uint32_t* out) override;
    int GetRetentionTime(uint64_t* out) override;
    int SetOptions(uint64_t value) override;
    // Mode 5: 127; mode 3: 127 unless the value is 2. The observer hears a change under the
    // root's lock.
    int SetOverwriteMode(uint32_t value) override;
    // Modes 3 and 5: 127. The observer hears a change under the root's lock.
    int SetTimeSyncMode(uint32_t value) override;
    // Modes 3 and 5: 127.
    int SetRetentionTime(uint64_t value) override;
    int SetTimelineSwitch(uint32_t value) override;
    int Reserved14() override;  // modes 3 and 5: 127, otherwise 126
    int Reserved15() override;  // 126
    int Reserved16() override;  // 126

private:
    RootServices* root_;
    ErrorHandler* errorHandler_;
};

}  // namespace Drovik::Corvane
