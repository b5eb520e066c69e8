#include "links/speed.h"

#include <cmath>

#include "base/text.h"
#include "base/value_text.h"

namespace lc::links {

namespace {

bool validRate(double v) { return std::isfinite(v) && v >= 0 && v <= MaxSpeed; }

}  // namespace

std::string String(const Speed& s) {
  if (!(s.Down > 0) && !(s.Up > 0)) return "unlimited";
  if (s.Down == s.Up) return FormatFloat(s.Down) + " Mbit/s";
  if (s.Up <= 0) return "\u2193" + FormatFloat(s.Down) + " Mbit/s";
  if (s.Down <= 0) return "\u2191" + FormatFloat(s.Up) + " Mbit/s";
  return "\u2193" + FormatFloat(s.Down) + " \u2191" + FormatFloat(s.Up) + " Mbit/s";
}

Error Check(const Speed& s) {
  if (!validRate(s.Down) || !validRate(s.Up)) {
    return Errorf("must be a speed in Mbit/s from 0 (no cap) up to {:.0f}", MaxSpeed);
  }
  return Error{};
}

bool Limits(const Speed& s) { return s.Down > 0 || s.Up > 0; }

Result<double> ParseLimit(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::string word = ToLower(t);
  if (word == "off" || word == "none" || word == "unlimited") return 0.0;
  Result<double> v = ParseFloat(t);
  if (!v || !std::isfinite(*v)) {
    return Fail(MakeError("enter a speed in Mbit/s, like 50 or 7.5 (0 for unlimited)"));
  }
  if (*v < 0 || *v > MaxSpeed) return Fail(Errorf("the speed must be between 0 and {:.0f} Mbit/s", MaxSpeed));
  return *v;
}

}  // namespace lc::links
