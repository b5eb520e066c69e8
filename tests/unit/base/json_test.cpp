#include "base/json.h"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lc {
namespace {

using ::testing::StartsWith;

std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (int i = 0; i < depth; i++) out += open;
  out += inner;
  for (int i = 0; i < depth; i++) out += close;
  return out;
}

TEST(JsonBounded, RefusesTextsBeyondTheLimits) {
  struct Case {
    const char* name;
    std::string text;
    JsonLimits limits;
    std::string_view err;  // the start of the message; empty when the text parses
  };
  const JsonLimits small{.maxBytes = 1024, .maxDepth = 8};
  const Case cases[] = {
      {"at the depth limit", nested(8, "[", "1", "]"), small, ""},
      {"one level deeper", nested(9, "[", "1", "]"), small, "f.json: line 1, column 9: nested deeper than 8 levels"},
      {"objects count too", nested(9, R"({"a":)", "1", "}"), small,
       "f.json: line 1, column 41: nested deeper than 8 levels"},
      {"brackets in strings do not count", R"(["[[[[[[[[[\"[[[[[[[[\\", "{{{{{{{{{{"])", small, ""},
      {"ten megabytes of brackets",
       std::string(10 << 20, '['),
       {},
       "f.json: line 1, column 65: nested deeper than 64 levels"},
      {"at the size limit", "\"" + std::string(1022, 'x') + "\"", small, ""},
      {"over the size limit", "\"" + std::string(1023, 'x') + "\"", small, "f.json: the text is larger than 1 KiB"},
      {"unbalanced", "]]]]]]]]]][[[[[[[[[[[[[[", small, "f.json: line 1, column 1: expected a value, found ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJsonBounded(c.text, "f.json", c.limits);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message, StartsWith(c.err));
    }
  }
}

// What is wrong, in our words, and where: line and column, the column in characters.
TEST(JsonBounded, SaysWhatIsWrongAndWhere) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view err;  // empty when the text parses
  };
  const Case cases[] = {
      {"missing colon", "{\n  \"a\": 1,\n  \"b\" 2\n}", "line 3, column 7: expected ':' after the key, found a number"},
      {"missing comma", "[1 2]", "line 1, column 4: expected ',' or ']', found a number"},
      {"trailing comma", R"({"a":1,})", "line 1, column 8: expected a key in double quotes, found '}'"},
      {"a word", "{\"a\": tru}", "line 1, column 7: expected a value (text goes in double quotes)"},
      {"text after the value", "{} {}", "line 1, column 4: unexpected '{' after the end of the JSON value"},
      {"cut short", "[1, 2", "line 1, column 6: the text ends before the JSON value is complete"},
      {"empty", " \n\t", "the text is empty"},
      {"control character", "[\"a\x01\"]",
       "line 1, column 4: a control character (U+0001) inside text, which must be written as an escape"},
      {"unknown escape", R"(["a\x"])", "line 1, column 5: an unknown escape after a backslash"},
      {"malformed number", "[-]", "line 1, column 2: a malformed number"},
      {"too large", "[1e400]", "line 1, column 2: the number 1e400 is out of range (too large, or too close to 0)"},
      {"too small", "[1, 1e-400]", "line 1, column 5: the number 1e-400 is out of range"},
      {"too small without an exponent", std::string("[0.").append(400, '0').append("1]"),
       "line 1, column 2: the number 0.0000000000000000000000\u2026 is out of range"},
      {"too large without an exponent", std::string("[1").append(400, '0').append("]"),
       "line 1, column 2: the number 1"},
      {"a NUL after the value", std::string("{\"a\":1}\0{", 9),
       "line 1, column 8: a NUL byte, which no JSON text holds (the file is damaged)"},
      {"columns count characters", "[\"\xC3\xA9\", x]", "line 1, column 7: expected a value"},
      {"zeros and the smallest numbers", "[0e999, -0.0, 4.9e-324, 1e-300, 18446744073709551615]", ""},
      {"bytes that are not UTF-8 read as U+FFFD", "[\"caf\xE9\"]", ""},
      {"a byte-order mark", "\xEF\xBB\xBF{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJsonBounded(c.text, "f.json");
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message, StartsWith(fmt::format("f.json: {}", c.err)));
    }
  }
  EXPECT_EQ((*ParseJsonBounded("[\"caf\xE9\"]", "f.json"))[0], "caf\xEF\xBF\xBD");
}

// The rules file's form: two spaces per level, [] and {} when empty, texts safe inside HTML,
// numbers in their shortest form.
TEST(IndentedJson, TheRulesFilesForm) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["text"] = "a<b>&\"\\\n\x01\xE2\x80\xA8\xff";
  doc["numbers"] = {7.5, 50.0, 1e-7, 0.000001, 1e21, 123456789012345680000.0, -0.0, 3};
  doc["empty"] = nlohmann::ordered_json::array();
  doc["none"] = nlohmann::ordered_json::object();
  doc["flags"] = {{"on", true}, {"off", false}, {"null", nullptr}};
  EXPECT_EQ(IndentedJson(doc), R"({
  "text": "a\u003cb\u003e\u0026\"\\\n\u0001\u2028\ufffd",
  "numbers": [
    7.5,
    50,
    1e-7,
    0.000001,
    1e+21,
    123456789012345683968,
    -0,
    3
  ],
  "empty": [],
  "none": {},
  "flags": {
    "on": true,
    "off": false,
    "null": null
  }
})");
}

}  // namespace
}  // namespace lc
