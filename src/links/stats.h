#pragma once
// The adapter table as people read it: one row per slot (the status file's adapter rows) and the
// statistics block that the statistics loop and the status command print.

#include <cstdint>
#include <string>
#include <vector>

#include "links/speed.h"

namespace lc::links {

// One row of Scheduler::Snapshot.
struct SlotStats {
  std::string Name{};
  double Latency = 0;  // IPv4 probe latency in milliseconds; 0 before the first success
  std::string Kind{};
  std::string Conn{};
  std::string IP{};      // empty without an IPv4 address
  std::string IP6{};     // empty without an IPv6 address
  std::string State{};   // "-" without an IPv4 address
  std::string State6{};  // "-" without an IPv6 address
  double Weight = 0, Weight6 = 0;
  bool Present = false;
  int64_t Active = 0, Total = 0, Failed = 0;
  int64_t BytesIn = 0, BytesOut = 0;  // both families
  double RateIn = 0, RateOut = 0;     // both families, bytes per second
  double LinkIn = 0, LinkOut = 0;     // the interface's own rates, bytes per second
  double Peak = 0, Peak6 = 0;         // capacity estimate per family, bytes per second
  Speed Limit{};                      // the adapter's cap, or zero

  friend bool operator==(const SlotStats&, const SlotStats&) = default;
};

// The statistics block: one line per slot.
[[nodiscard]] std::string formatNICs(const std::vector<SlotStats>& stats);

}  // namespace lc::links
