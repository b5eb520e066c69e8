#pragma once
// Whether IPv6 flows are accepted at all. The mode is a process-wide setting (the -ipv6 option)
// read for every new IPv6 flow, so it is an atomic of its own, kept beside the scheduler by whoever
// owns the outbound side.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "links/scheduler.h"

namespace lc::links {

enum class IPv6Mode : int32_t {
  Auto = 0,  // only when every internet adapter that can carry IPv4 can also carry IPv6
  On = 1,    // when at least one internet adapter can carry IPv6
  Off = 2,   // never
};

// The exact words "auto", "on", "off"; anything else is "-ipv6 must be auto, on or off, got %q".
[[nodiscard]] Result<IPv6Mode> ParseV6Mode(std::string_view word);

// The IPv6 mode, read and written without any lock.
class V6Policy {
 public:
  void SetV6Mode(IPv6Mode m) { v6mode.store(static_cast<int32_t>(m), std::memory_order_relaxed); }
  [[nodiscard]] IPv6Mode V6Mode() const { return static_cast<IPv6Mode>(v6mode.load(std::memory_order_relaxed)); }

  // Accept an IPv6 flow now: "on" when some adapter has usable IPv6, "off" never, "auto" when all do.
  [[nodiscard]] bool V6Allowed(const Scheduler& s) const;
  // The mode and what it means right now, for the status file.
  [[nodiscard]] std::string_view V6State(const Scheduler& s) const;

 private:
  // Relaxed: a setting; nothing else is published through it.
  std::atomic<int32_t> v6mode{static_cast<int32_t>(IPv6Mode::Auto)};
};

}  // namespace lc::links
