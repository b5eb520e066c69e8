#pragma once
// The running program itself: its executable, its process ID and its environment.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace lc::platform {

// The executable's full path, UTF-8.
[[nodiscard]] Result<std::string> ExecutablePath();
[[nodiscard]] int64_t ProcessID();
// Sets an environment variable of this process (and of the children it starts later).
[[nodiscard]] Error SetEnvironment(const std::string& name, const std::string& value);

}  // namespace lc::platform
