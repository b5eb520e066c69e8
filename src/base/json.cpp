#include "base/json.h"

#include <cmath>
#include <cstdint>

#include "base/text.h"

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

namespace {

// Whether arrays and objects in text nest deeper than limit. Brackets inside strings do not count.
// A close without its open makes the text invalid JSON, which the parser reports at that very
// place, before any deeper level.
bool deeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (--depth < 0) return false;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> ParseJsonBounded(std::string_view text, std::string_view what, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) {
    return Fail(Errorf("{}: the text is larger than {}", what, FormatSize(limits.maxBytes)));
  }
  if (deeperThan(text, limits.maxDepth)) return Fail(Errorf("{}: nested deeper than {} levels", what, limits.maxDepth));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // A syntax error or a number beyond the double range ("1e400"). nlohmann's text begins with
    // its own tag, "[json.exception.parse_error.101] "; the rest is the useful part.
    std::string_view message = e.what();
    if (auto end = message.find("] "); message.starts_with("[") && end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
    return Fail(Errorf("{}: invalid JSON: {}", what, message));
  }
}

}  // namespace lc
