// Text of a result code, for log lines.
#pragma once

#include <cstdint>

#include "Export.h"

namespace Drovik {

// Never null; unknown codes give "unknown result". Exported: clients log codes with it.
DROVIK_API const wchar_t* ResultString(uint32_t code);

}  // namespace Drovik
