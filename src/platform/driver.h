#pragma once
// Whether the virtual network adapter can be had: checked before routing is prepared.

#include "base/error.h"

namespace lc::platform {

// Windows: wintun.dll is in the executable's folder ("wintun.dll not found next to <exe>").
// Linux: /dev/net/tun opens for reading and writing.
[[nodiscard]] Error CheckDriver();

}  // namespace lc::platform
