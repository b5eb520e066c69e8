#pragma once
// The program's folders: the configuration folder (rules, usage history, window settings) and the
// state folder (status file, control markers, the desktop application's log).

#include <string>

#include "base/error.h"

namespace lc {

// LANECASTER_DIR when set and not empty; else the user's configuration folder (roaming application
// data on Windows, $XDG_CONFIG_HOME or ~/.config on Linux) joined with "lanecaster"; else the
// temporary folder joined with "lanecaster". Does not create it.
[[nodiscard]] std::string Dir();

// The user's cache folder (local application data on Windows, $XDG_CACHE_HOME or ~/.cache on Linux)
// joined with "lanecaster", or the temporary folder joined with "lanecaster".
[[nodiscard]] std::string DefaultDir();

// Creates <stateDir>/ctl with its parents (0755) and opens it to every user (0777 with the sticky
// bit; on Windows only a read-only attribute is cleared), so that unelevated commands can drop
// markers for an elevated routing process.
[[nodiscard]] Error Prepare(const std::string& stateDir);

// Platform folders the two functions above start from; empty when unknown.
[[nodiscard]] std::string UserConfigDir();
[[nodiscard]] std::string UserCacheDir();
[[nodiscard]] std::string TempDir();
// The value of an environment variable, empty when unset.
[[nodiscard]] std::string Getenv(const char* name);

}  // namespace lc
