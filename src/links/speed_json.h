#pragma once
// The JSON form of a speed cap, as the rules, settings and status files write it.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "links/speed.h"

namespace lc::links {

// The error of a value that is not a speed cap's JSON form.
inline constexpr std::string_view SpeedFormError =
    "a speed cap is a number in Mbit/s (both ways) or {\"down\": 50, \"up\": 10}";

// The JSON form: a bare number when both directions are equal, else an object with "down" and "up"
// in that order, each left out when 0.
[[nodiscard]] nlohmann::json ToJSON(const Speed& s);
[[nodiscard]] nlohmann::ordered_json ToOrderedJSON(const Speed& s);
[[nodiscard]] std::string MarshalJSON(const Speed& s);

// Reads the JSON form: a number caps both ways, an object may hold only "down" and "up" (numbers;
// a missing one is 0), null is no cap. Bounds are not checked here (see Check).
[[nodiscard]] Result<Speed> FromJSON(const nlohmann::json& j);
[[nodiscard]] Result<Speed> FromJSON(const nlohmann::ordered_json& j);
[[nodiscard]] Result<Speed> UnmarshalJSON(std::string_view text);

// So that a Speed can be put into a larger document: j["Limit"] = speed. Reading goes through
// FromJSON, which reports an error instead of throwing.
void to_json(nlohmann::json& j, const Speed& s);
void to_json(nlohmann::ordered_json& j, const Speed& s);

}  // namespace lc::links
