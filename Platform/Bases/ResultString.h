// Text of a result code, for log lines.
#pragma once

#include <cstdint>

namespace Drovik {

// Never null; unknown codes give "unknown result".
const wchar_t* ResultString(uint32_t code);

}  // namespace Drovik
