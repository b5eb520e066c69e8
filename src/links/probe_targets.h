#pragma once
// Where the reachability probes connect: per family, a list of TCP endpoints tried in order.

#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace lc::links {

struct ProbeTargets {
  std::vector<asio::ip::tcp::endpoint> v4;
  std::vector<asio::ip::tcp::endpoint> v6;
};

// The public resolvers on port 443: 1.1.1.1 then 8.8.8.8, and [2606:4700:4700::1111] then
// [2001:4860:4860::8888].
[[nodiscard]] ProbeTargets DefaultProbeTargets();

// The environment variable that replaces the default targets (tests and the namespace lab).
inline constexpr const char* ProbeTargetsEnv = "LANECASTER_PROBE_TARGETS";

// Reads a comma-separated list of ip:port entries, IPv6 addresses in brackets ("[::1]:443"), each
// going to the list of its family in the order given. Host names are not accepted.
[[nodiscard]] Result<ProbeTargets> ParseProbeTargets(std::string_view text);

// DefaultProbeTargets when LANECASTER_PROBE_TARGETS is unset or empty, else its parsed value; a
// malformed value is an error naming the variable, for start-up to report.
[[nodiscard]] Result<ProbeTargets> ProbeTargetsFromEnv();

}  // namespace lc::links
