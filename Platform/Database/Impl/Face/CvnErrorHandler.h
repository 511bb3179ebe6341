// The root's error reporting, handed to every service. `source` names the reporting source file,
// `context` is usually a pointer to the affected stream identifier or file path.
#pragma once

#include <cstdint>

namespace Drovik::Corvane {

class ErrorObserver;

class ErrorHandler {
public:
    virtual ~ErrorHandler() = default;                                                         // 0
    virtual void SetErrorObserver(ErrorObserver* observer) = 0;                                // 1
    // Every code goes to the observer's OnError.
    virtual void ReportError(const char* source, int line, uint32_t code, uint64_t context) = 0;      // 2
    // Only file codes 1502, 1503, 1507, 100018 and 100020 go to the observer's OnFileError.
    virtual void ReportFileError(const char* source, int line, uint32_t code, uint64_t context) = 0;  // 3
};

}  // namespace Drovik::Corvane

// Report with the caller's source file and line.
#define CVN_REPORT_ERROR(handler, code, context) \
    do { if (handler) (handler)->ReportError(__FILE__, __LINE__, (code), (context)); } while (0)
#define CVN_REPORT_FILE_ERROR(handler, code, context) \
    do { if (handler) (handler)->ReportFileError(__FILE__, __LINE__, (code), (context)); } while (0)
