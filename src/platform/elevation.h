#pragma once
// Whether the process runs with administrator rights.

namespace lc::platform {

// Windows: the process token is elevated. Linux: the effective user is root.
[[nodiscard]] bool IsElevated();

}  // namespace lc::platform
