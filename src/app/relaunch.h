#pragma once
// The arguments an elevated copy of a command is started with. The copy does not start where this
// process runs: the system starts it in another folder, with a fresh environment, and, when an
// administrator's password was typed at the prompt, as another user. So relative paths would point
// elsewhere, and the configuration folder (LANECASTER_DIR, or the user's application data) could be
// another's. The copy gets every path absolute, and this process's folders by name.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"

namespace lc::app {

// The flags whose values are paths.
inline constexpr std::string_view PathFlags[] = {"rules", "log", "state-dir", "config-dir"};

// The word, then args as they were given but with the value of each path flag made absolute
// (against the current folder), then "-state-dir" stateDir and "-config-dir" configDir (both made
// absolute too) at the end of the flags, before the words that follow them. fs is the command's
// flag set, which tells flags that take a value from those that do not.
[[nodiscard]] std::vector<std::string> ElevatedArgs(std::string_view word, std::span<const std::string> args,
                                                    const FlagSet& fs, std::string_view stateDir,
                                                    std::string_view configDir);

}  // namespace lc::app
