#pragma once
// A JSON reader and writer for files whose messages users read: the rules file. The reader builds a
// small tree that keeps members in file order and numbers as their literal text, so the decoder
// above it can say exactly which key held what; its errors are the usual decoder texts ("invalid
// character 'x' looking for beginning of value", "unexpected EOF"). The writer's forms are those of
// the same family of tools: two-space indentation, HTML-safe string escapes, numbers in their
// shortest round-trip form.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lc::policy {

struct JSONValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                                        // a string's decoded text, a number's literal
  std::vector<JSONValue> items;                            // an array's elements
  std::vector<std::pair<std::string, JSONValue>> members;  // an object's members in file order, repeats kept
  size_t offset = 0, length = 0;                           // where the value stands in the text read
};

// The word a type error uses for the value: "string", "number", "bool", "array", "object", "null".
[[nodiscard]] std::string_view KindName(const JSONValue& v);

// Reads one JSON value that fills the whole text (white space around it allowed). Errors:
// "EOF" for a text of white space only, "unexpected EOF" for one that ends inside the value,
// "invalid character %s <where>" for a character that cannot stand where it is (also after the
// value), "exceeded max depth" past maxDepth levels of nesting. Invalid UTF-8 inside strings reads
// as U+FFFD, as do lone surrogate escapes.
[[nodiscard]] Result<JSONValue> ReadJSON(std::string_view text, int maxDepth = 64);

// A string in double quotes with the escapes \" \\ \b \f \n \r \t, \u00XX for other control
// characters and for <, > and &, \u2028 and \u2029, and \ufffd for bytes that are not UTF-8.
void AppendJSONString(std::string& out, std::string_view s);
// A finite number in its shortest round-trip form: plain decimals from 1e-6 up to 1e21, an exponent
// outside that range ("1e-7", "1e+21").
void AppendJSONNumber(std::string& out, double v);

}  // namespace lc::policy
