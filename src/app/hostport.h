#pragma once
// Addresses given on the command line as host:port.

#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::app {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[ipv6]:port" or ":port". Errors read "address <text>: missing port in
// address" and the like (too many colons, a missing or unexpected bracket).
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view text);

// A port number from 0 to 65535: "unknown port" otherwise.
[[nodiscard]] Result<uint16_t> ParsePort(std::string_view text);

}  // namespace lc::app
