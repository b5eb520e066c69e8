#pragma once
// Facts about the running system for what the program reports about itself, and its
// cryptographic random source.

#include <span>
#include <string>

#include "base/error.h"

namespace lc::platform {

// "windows" or "linux": the system name in the program's User-Agent and reports.
[[nodiscard]] std::string OsName();

// The system's version: major.minor.build from RtlGetVersion on Windows ("10.0.22631"), the kernel
// release on Linux ("6.1.0-18-amd64"); empty when it cannot be read.
[[nodiscard]] std::string OsBuild();

// Fills out from the operating system's cryptographic random source.
[[nodiscard]] Error RandomBytes(std::span<unsigned char> out);

}  // namespace lc::platform
