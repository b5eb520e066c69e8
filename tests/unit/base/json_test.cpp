#include "base/json.h"

#include <string>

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
      {"one level deeper", nested(9, "[", "1", "]"), small, "f.json: nested deeper than 8 levels"},
      {"objects count too", nested(9, R"({"a":)", "1", "}"), small, "f.json: nested deeper than 8 levels"},
      {"brackets in strings do not count", R"(["[[[[[[[[[\"[[[[[[[[\\", "{{{{{{{{{{"])", small, ""},
      {"ten megabytes of brackets", std::string(10 << 20, '['), {}, "f.json: nested deeper than 64 levels"},
      {"at the size limit", "\"" + std::string(1022, 'x') + "\"", small, ""},
      {"over the size limit", "\"" + std::string(1023, 'x') + "\"", small, "f.json: the text is larger than 1 KiB"},
      {"unbalanced", "]]]]]]]]]][[[[[[[[[[[[[[", small, "f.json: invalid JSON: parse error"},
      {"syntax", R"({"a":1,})", small, "f.json: invalid JSON: parse error"},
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

}  // namespace
}  // namespace lc
