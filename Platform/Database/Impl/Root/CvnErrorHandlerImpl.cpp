#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"

#include "Platform/Database/Impl/Face/CvnErrorObserver.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

void ErrorHandlerImpl::ReportError(const char* /*source*/, int /*line*/, uint32_t code, uint64_t context) {
    if (observer_) observer_->OnError(code, context);
}

void ErrorHandlerImpl::ReportFileError(const char* /*source*/, int /*line*/, uint32_t code, uint64_t context) {
    switch (code) {
        case kResultOpenFailed:
        case kResultShortFile:
        case kResultBadHeader:
        case kResultFileError:
        case kResultDataMismatch:
        case kResultWriteFailed:
        case kResultFlushFailed:
        case kResultArchiveMismatch:  // an archived object read back differs from its catalogue
            if (observer_) observer_->OnFileError(code, context);
            break;
        default:
            break;  // other codes are not file errors the client hears of
    }
}

}  // namespace Drovik::Corvane
