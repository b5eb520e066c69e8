#include "base/json.h"

#include <cmath>
#include <cstdint>

namespace lc {

namespace {

constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

template <class Json>
Json number(double value) {
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kExactIntegers &&
      !(value == 0 && std::signbit(value))) {
    return Json(static_cast<int64_t>(value));
  }
  return Json(value);
}

}  // namespace

nlohmann::json JsonNumber(double value) { return number<nlohmann::json>(value); }
nlohmann::ordered_json OrderedJsonNumber(double value) { return number<nlohmann::ordered_json>(value); }

namespace {

template <class T, class Fits>
Error readMember(const nlohmann::json& j, std::string_view what, const char* key, T& out, Fits fits,
                 std::string_view kind) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error{};
  if (!fits(*it)) return Errorf("{}: {} is not {}", what, key, kind);
  out = it->template get<T>();
  return Error{};
}

}  // namespace

Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, std::string& out) {
  return readMember(
      j, what, key, out, [](const nlohmann::json& v) { return v.is_string(); }, "a text");
}
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, double& out) {
  return readMember(
      j, what, key, out, [](const nlohmann::json& v) { return v.is_number(); }, "a number");
}
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, int64_t& out) {
  return readMember(
      j, what, key, out, [](const nlohmann::json& v) { return v.is_number_integer(); }, "an integer");
}
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, bool& out) {
  return readMember(
      j, what, key, out, [](const nlohmann::json& v) { return v.is_boolean(); }, "true or false");
}

}  // namespace lc
