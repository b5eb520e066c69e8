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

}  // namespace lc
