#pragma once
// Running a system tool hidden: no window, its output collected for the error message.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::platform {

// Runs program (looked up on PATH) with args, its window hidden, standard output and standard
// error collected together, and waits for it. The program inherits only its own output pipe and
// the null device, never another handle of this process (a socket of a routed connection). Fails when it cannot start
// or exits with a status other than 0: "<program> <args joined by spaces>: <cause>: <output trimmed>", the cause being
// "exit status 1" or the reason it could not start.
[[nodiscard]] Error Run(std::string_view program, std::span<const std::string> args);

// What a tool run left: its collected output, and the process error (none on success; "exit
// status 1", "signal: killed", or why it could not start).
struct Captured {
  std::string output;
  Error err;
};

// Runs program as Run does and returns its output and the process error as they are, for callers
// that compose their own message. withStderr: standard error is collected with standard output,
// else it is discarded.
[[nodiscard]] Captured RunCapture(std::string_view program, std::span<const std::string> args, bool withStderr);

// A tool's output as UTF-8 text. Windows: decoded from the OEM code page the console tools write
// in when their output is a pipe; Linux: as it is.
[[nodiscard]] std::string ToolText(std::string_view raw);

// The error text of Run.
[[nodiscard]] Error RunError(std::string_view program, std::span<const std::string> args, const Error& cause,
                             std::string_view output);

}  // namespace lc::platform
