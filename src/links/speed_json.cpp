#include "links/speed_json.h"

#include "base/json.h"

namespace lc::links {

namespace {

constexpr std::string_view kJsonFormError = SpeedFormError;

template <class Json>
Json toJSON(const Speed& s) {
  if (s.Down == s.Up) return JsonNumberAs<Json>(s.Down);
  Json j = Json::object();
  if (s.Down != 0) j["down"] = JsonNumberAs<Json>(s.Down);
  if (s.Up != 0) j["up"] = JsonNumberAs<Json>(s.Up);
  return j;
}

template <class Json>
Result<Speed> fromJSON(const Json& j) {
  if (j.is_null()) return Speed{};
  if (j.is_number()) {
    double v = j.template get<double>();
    return Speed{v, v};
  }
  if (!j.is_object()) return Fail(MakeError(std::string(kJsonFormError)));
  Speed s;
  for (auto it = j.begin(); it != j.end(); ++it) {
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

nlohmann::json ToJSON(const Speed& s) { return toJSON<nlohmann::json>(s); }
nlohmann::ordered_json ToOrderedJSON(const Speed& s) { return toJSON<nlohmann::ordered_json>(s); }
std::string MarshalJSON(const Speed& s) { return ToOrderedJSON(s).dump(); }

Result<Speed> FromJSON(const nlohmann::json& j) { return fromJSON(j); }
Result<Speed> FromJSON(const nlohmann::ordered_json& j) { return fromJSON(j); }

Result<Speed> UnmarshalJSON(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(MakeError(std::string(kJsonFormError)));
  return fromJSON(j);
}

void to_json(nlohmann::json& j, const Speed& s) { j = ToJSON(s); }
void to_json(nlohmann::ordered_json& j, const Speed& s) { j = ToOrderedJSON(s); }

}  // namespace lc::links
