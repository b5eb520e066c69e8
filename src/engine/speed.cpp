/*
 * Converts a speed cap, a pair of down and up rates in Mbit/s where 0 means no cap, between its
 * in-memory form, display text, JSON and typed input, and checks its range. The templated toJSON
 * and fromJSON give plain and ordered JSON one shared encoding. Equal rates are written as one
 * bare number, and fromJSON accepts that number, an object with down and up, or null. fromJSON
 * does not check the range; Check and ParseLimit do.
 */
#include "engine/speed.h"

#include <cmath>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/text.h"

namespace lc::engine {

namespace {

constexpr std::string_view kJsonFormError =
    "a speed cap is a number in Mbit/s (both ways) or {\"down\": 50, \"up\": 10}";

bool validRate(double v) { return std::isfinite(v) && v >= 0 && v <= MaxSpeed; }

template <class Json>
Json toJSON(const Speed& s) {
  // Equal rates, including both 0, become one number: {5, 5} gives 5 and {0, 0} gives 0.
  if (s.Down == s.Up) return JsonNumberAs<Json>(s.Down);
  Json j = Json::object();
  // A zero rate is left out, so {50, 0} gives {"down": 50}, and fromJSON reads the missing member
  // back as 0.
  if (s.Down != 0) j["down"] = JsonNumberAs<Json>(s.Down);
  if (s.Up != 0) j["up"] = JsonNumberAs<Json>(s.Up);
  return j;
}

template <class Json>
Result<Speed> fromJSON(const Json& j) {
  if (j.is_null()) return Speed{};
  if (j.is_number()) {
    // The number is taken as it is, with no range check.
    double v = j.template get<double>();
    return Speed{v, v};
  }
  if (!j.is_object()) return Fail(MakeError(std::string(kJsonFormError)));
  Speed s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Any key other than down or up fails the whole value.
    double* field = it.key() == "down" ? &s.Down : it.key() == "up" ? &s.Up : nullptr;
    if (field == nullptr) return Fail(MakeError(std::string(kJsonFormError)));
    // A null member is left at 0, like a missing one.
    if (it.value().is_null()) continue;
    if (!it.value().is_number()) return Fail(MakeError(std::string(kJsonFormError)));
    *field = it.value().template get<double>();
  }
  return s;
}

}  // namespace

std::string String(const Speed& s) {
  // Because the tests are !(x > 0), a negative or NaN rate also counts as no cap here, as it does
  // in Limits.
  if (!(s.Down > 0) && !(s.Up > 0)) return "unlimited";
  if (s.Down == s.Up) return FormatFloat(s.Down) + " Mbit/s";
  // For example {50, 0} shows as "↓50 Mbit/s".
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

nlohmann::json ToJSON(const Speed& s) { return toJSON<nlohmann::json>(s); }
nlohmann::ordered_json ToOrderedJSON(const Speed& s) { return toJSON<nlohmann::ordered_json>(s); }
std::string MarshalJSON(const Speed& s) { return ToOrderedJSON(s).dump(); }

Result<Speed> FromJSON(const nlohmann::json& j) { return fromJSON(j); }
Result<Speed> FromJSON(const nlohmann::ordered_json& j) { return fromJSON(j); }

Result<Speed> UnmarshalJSON(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing, and that
  // value is reported with the same form message.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(MakeError(std::string(kJsonFormError)));
  return fromJSON(j);
}

void to_json(nlohmann::json& j, const Speed& s) { j = ToJSON(s); }
void to_json(nlohmann::ordered_json& j, const Speed& s) { j = ToOrderedJSON(s); }

Result<double> ParseLimit(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::string word = ToLower(t);
  // Only the words are compared in lower case, so "OFF" works; the number is parsed from the
  // trimmed text.
  if (word == "off" || word == "none" || word == "unlimited") return 0.0;
  Result<double> v = ParseFloat(t);
  // A non-finite result gets the input hint, not the range message.
  if (!v || !std::isfinite(*v)) {
    return Fail(MakeError("enter a speed in Mbit/s, like 50 or 7.5 (0 for unlimited)"));
  }
  if (*v < 0 || *v > MaxSpeed) return Fail(Errorf("the speed must be between 0 and {:.0f} Mbit/s", MaxSpeed));
  return *v;
}

}  // namespace lc::engine
