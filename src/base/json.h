#pragma once
// Our JSON files through nlohmann-json: reading within bounds, with messages in our own words that
// say where the problem is ("usage.json: line 3, column 17: expected ',' or '}', found text"), and
// the indented text form the rules file is written in.
//
// Reading goes through nlohmann's event (SAX) parser. The input reaches it through an iterator that
// watches the bytes go by and notes where the latest value began, so that every event can carry
// its place in the text; the parser itself does not give one. The same reading serves a handler of
// our own (the rules file, decoded straight into its records) and ParseJsonBounded (a json value).
//
// Beyond what the parser checks, reading refuses: a text larger than the limit, nesting deeper than
// the limit (counted as the events arrive, so ten megabytes of "[" stop at level 65), a NUL byte
// anywhere (the parser would take it for the end of the text), and a number a double cannot hold,
// however it is written (1e400, a 400-digit integer, 1e-400 and 0.000...1 alike). Bytes that are
// not UTF-8 inside a text read as U+FFFD, as they always have in our files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lc {

// Bounds for parsing a file that outside hands may have damaged: far above any real file of ours,
// so that a broken or hostile one is refused at once instead of costing seconds and gigabytes.
struct JsonLimits {
  size_t maxBytes = size_t{64} << 20;
  int maxDepth = 64;
};

// Where a byte offset of text stands, as messages say it: "line 4, column 17", or "line 4" alone.
// Lines and columns count from 1; a column counts characters, not bytes.
[[nodiscard]] std::string TextPlace(std::string_view text, size_t offset, bool lineOnly = false);

// Receives the values of a JSON text in order, each with the byte offset where it begins. A method
// returns false to stop reading; it calls Problem first to say why.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;

  virtual bool Null(size_t at) = 0;
  virtual bool Boolean(bool value, size_t at) = 0;
  virtual bool Integer(int64_t value, size_t at) = 0;
  virtual bool Unsigned(uint64_t value, size_t at) = 0;
  virtual bool Float(double value, size_t at) = 0;       // always finite
  virtual bool Text(std::string& value, size_t at) = 0;  // value may be moved from
  virtual bool Key(std::string& key, size_t at) = 0;     // key may be moved from
  virtual bool StartObject(size_t at) = 0;
  virtual bool EndObject() = 0;
  virtual bool StartArray(size_t at) = 0;
  virtual bool EndArray() = 0;

  // Records why the handler stops: the message, and the offset it concerns (its line alone when
  // lineOnly, for a problem that is a whole member rather than a value).
  void Problem(size_t at, std::string message, bool lineOnly = false);

 private:
  friend Error ReadJsonEvents(std::string_view text, std::string_view what, const JsonLimits& limits,
                              JsonHandler& handler);
  struct Stop {
    size_t at;
    std::string message;
    bool lineOnly;
  };
  std::optional<Stop> problem_;
};

// Reads text, one JSON value filling it (white space around it allowed), passing its values to
// handler. Errors name what first ("rules.json"): "<what>: the text is larger than 4 MiB",
// "<what>: the text is empty", "<what>: line 2, column 9: <why>", the last also for the handler's
// own problems.
[[nodiscard]] Error ReadJsonEvents(std::string_view text, std::string_view what, const JsonLimits& limits,
                                   JsonHandler& handler);

// Parses text within limits into a json value, with ReadJsonEvents's checks and messages.
[[nodiscard]] Result<nlohmann::json> ParseJsonBounded(std::string_view text, std::string_view what,
                                                      const JsonLimits& limits = {});

// The kind of a value as messages name it: "text", "a number", "true", "false", "null", "a list",
// "an object".
[[nodiscard]] std::string_view JsonKindName(const nlohmann::json& value);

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
// member of another type is an error: "<what>: \"<key>\" must be text, not a number" (a number, an
// integer, true or false).
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, std::string& out);
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, double& out);
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, int64_t& out);
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, bool& out);

// The indented text of a document, in the form the rules file has always been written in: members
// in the document's order, two spaces per level, [] and {} when empty, no line break at the end.
// Texts escape ", \, control characters, <, > and & (so that the text can sit inside HTML as is)
// and U+2028 and U+2029 (line ends to some script readers); bytes that are not UTF-8 become \ufffd.
// Numbers take the shortest form that reads back exactly: plain decimals from 1e-6 up to 1e21,
// an exponent outside that range ("1e-7", "1e+21").
[[nodiscard]] std::string IndentedJson(const nlohmann::ordered_json& doc);

}  // namespace lc
