#pragma once

#include "Platform/Database/Impl/Face/CvnErrorHandler.h"

namespace Drovik::Corvane {

// Forwards reports to the root's ErrorObserver; file reports only for the file codes.
class ErrorHandlerImpl : public ErrorHandler {
public:
    ErrorHandlerImpl() = default;
    ~ErrorHandlerImpl() override = default;
    void SetErrorObserver(ErrorObserver* observer) override { observer_ = observer; }
    void ReportError(const char* source, int line, uint32_t code, uint64_t context) override;
    void ReportFileError(const char* source, int line, uint32_t code, uint64_t context) override;

private:
    ErrorObserver* observer_ = nullptr;
};

}  // namespace Drovik::Corvane
