#pragma once
// JSON helpers on top of nlohmann::json.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lc {

// Bounds for parsing a file that outside hands may have damaged: far above any real file of ours,
// so that a broken or hostile one is refused at once instead of costing seconds and gigabytes
// (the parser keeps every level of nesting in memory).
struct JsonLimits {
  size_t maxBytes = size_t{64} << 20;
  int maxDepth = 64;
};

// Parses text within limits. Errors name what ("usage.json") first: "<what>: the text is larger
// than 64 MiB", "<what>: nested deeper than 64 levels", "<what>: invalid JSON: <the parser's text>".
[[nodiscard]] Result<nlohmann::json> ParseJsonBounded(std::string_view text, std::string_view what,
                                                      const JsonLimits& limits = {});

// A number in the form our files use: integral values within ±2^53 are written without a fraction
// ("50", not "50.0"); others in the shortest form that reads back exactly.
[[nodiscard]] nlohmann::json JsonNumber(double value);
[[nodiscard]] nlohmann::ordered_json OrderedJsonNumber(double value);

// Either of the two, for code written for both JSON types: JsonNumberAs<Json>(value).
template <class Json>
Json JsonNumberAs(double value);
template <>
inline nlohmann::json JsonNumberAs<nlohmann::json>(double value) {
  return JsonNumber(value);
}
template <>
inline nlohmann::ordered_json JsonNumberAs<nlohmann::ordered_json>(double value) {
  return OrderedJsonNumber(value);
}

// Reads member key of j into out when it is there and not null (out keeps its value otherwise). A
// member of another type is an error: "<what>: <key> is not a text" (a number, an integer, true or
// false).
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, std::string& out);
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, double& out);
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, int64_t& out);
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, bool& out);

}  // namespace lc
