#pragma once
// The running program itself: its executable and its process ID.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace lc::platform {

// The executable's full path, UTF-8.
[[nodiscard]] Result<std::string> ExecutablePath();
[[nodiscard]] int64_t ProcessID();

}  // namespace lc::platform
