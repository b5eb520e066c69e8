#pragma once
// Running a system tool hidden: no window, its output collected for the error message.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::platform {

// Runs program (looked up on PATH) with args, its window hidden, standard output and standard
// error collected together, and waits for it. Fails when it cannot start or exits with a status
// other than 0: "<program> <args joined by spaces>: <cause>: <output trimmed>", the cause being
// "exit status 1" or the reason it could not start.
[[nodiscard]] Error Run(std::string_view program, std::span<const std::string> args);

// The error text of Run.
[[nodiscard]] Error RunError(std::string_view program, std::span<const std::string> args, const Error& cause,
                             std::string_view output);

}  // namespace lc::platform
