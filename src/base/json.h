#pragma once
// JSON helpers on top of nlohmann::json.

#include <nlohmann/json.hpp>

namespace lc {

// A number in the form our files use: integral values within ±2^53 are written without a fraction
// ("50", not "50.0"); others in the shortest form that reads back exactly.
[[nodiscard]] nlohmann::json JsonNumber(double value);
[[nodiscard]] nlohmann::ordered_json OrderedJsonNumber(double value);

}  // namespace lc
