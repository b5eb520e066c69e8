#include "links/v6.h"

#include "base/value_text.h"

namespace lc::links {

Result<IPv6Mode> ParseV6Mode(std::string_view word) {
  if (word == "auto") return IPv6Mode::Auto;
  if (word == "on") return IPv6Mode::On;
  if (word == "off") return IPv6Mode::Off;
  return Fail(Errorf("-ipv6 must be auto, on or off, got {}", Quote(word)));
}

bool V6Policy::V6Allowed(const Scheduler& s) const {
  switch (V6Mode()) {
    case IPv6Mode::On:
      return s.V6Usable();
    case IPv6Mode::Off:
      return false;
    case IPv6Mode::Auto:
      return s.V6CoversAll();
  }
  return s.V6CoversAll();
}

std::string_view V6Policy::V6State(const Scheduler& s) const {
  switch (V6Mode()) {
    case IPv6Mode::On:
      return "on (balanced over the adapters that have IPv6)";
    case IPv6Mode::Off:
      return "off (refused, apps use IPv4)";
    case IPv6Mode::Auto:
      break;
  }
  if (s.V6CoversAll()) return "auto: balanced (every adapter has IPv6)";
  return "auto: refused, apps fall back to IPv4 so every adapter is used (not every adapter has IPv6)";
}

}  // namespace lc::links
