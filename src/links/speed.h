#pragma once
// Speed caps: one rate per direction in Mbit/s, 0 meaning no cap in that direction. A value type,
// copied freely; tables of speeds are replaced whole by their owners, never changed in place.

#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::links {

// The largest cap a user may set, in Mbit/s.
inline constexpr double MaxSpeed = 1000000;

struct Speed {
  double Down = 0;  // cap on traffic received by the local program, Mbit/s
  double Up = 0;    // cap on traffic sent by the local program, Mbit/s

  friend bool operator==(const Speed&, const Speed&) = default;
};

// "unlimited", "50 Mbit/s" (symmetric), "↓7.5 Mbit/s", "↑10 Mbit/s" or "↓50 ↑10 Mbit/s".
[[nodiscard]] std::string String(const Speed& s);

// Refuses a direction that is negative, above MaxSpeed, NaN or infinite (Down examined first); the
// message does not say which adapter is meant, the caller adds that.
[[nodiscard]] Error Check(const Speed& s);

// True when either direction has a cap.
[[nodiscard]] bool Limits(const Speed& s);

// A user's text as one rate in Mbit/s: "off", "none" or "unlimited" (any case) give 0; otherwise a
// decimal number from 0 to MaxSpeed. The rate is 0 whenever an error is returned.
[[nodiscard]] Result<double> ParseLimit(std::string_view text);

}  // namespace lc::links
