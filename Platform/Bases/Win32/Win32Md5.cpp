// The Windows build has no object-store client, so nothing asks it for MD5.
#include "../Backend.h"

namespace Drovik::Backend {

Crypto* CreateMd5() { return nullptr; }

}  // namespace Drovik::Backend
