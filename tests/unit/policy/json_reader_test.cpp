#include "policy/json_reader.h"

#include <gtest/gtest.h>

namespace lc::policy {
namespace {

TEST(ReadJSON, SyntaxMessages) {
  struct Case {
    std::string_view in, err;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"{", "unexpected EOF"},
      {"{\"a\": \"b", "unexpected EOF"},
      {"[1, 2", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\u00ef' looking for beginning of value"},
      {"{'a': 1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\": 1 \"b\": 2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\": \"x\ny\"}", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected EOF"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "unexpected EOF"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[\x01]", "invalid character '\\x01' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<JSONValue> v = ReadJSON(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.err);
  }
}

TEST(ReadJSON, TreeKeepsOrderRepeatsAndNumberText) {
  std::string_view text = R"( {"b": [1.50, -0, 2e3], "a": {"x": null}, "b": true} )";
  Result<JSONValue> v = ReadJSON(text);
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  const JSONValue& list = v->members[0].second;
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[0].text, "1.50");
  EXPECT_EQ(list.items[2].text, "2e3");
  EXPECT_EQ(text.substr(list.offset, list.length), "[1.50, -0, 2e3]");
  EXPECT_EQ(v->members[1].second.members[0].second.kind, JSONValue::Kind::Null);
  EXPECT_EQ(v->members[2].second.kind, JSONValue::Kind::Bool);
}

TEST(ReadJSON, StringDecoding) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83dx")", "\uFFFDx"},                 // a lone high surrogate
      {R"("\ude00")", "\uFFFD"},                   // a lone low surrogate
      {R"("\ud83d\u0041")", "\uFFFDA"},            // a high surrogate before another escape
      {"\"caf\xE9\"", "caf\uFFFD"},                // Latin-1, not UTF-8
      {"\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\"R\xC3\xA9seau\"", "R\u00e9seau"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<JSONValue> v = ReadJSON(c.in);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->text, c.want);
  }
}

TEST(WriteJSON, StringsAndNumbers) {
  const std::pair<std::string_view, std::string_view> strings[] = {
      {"plain Wi-Fi", "\"plain Wi-Fi\""},
      {"C:\\x \"q\"", "\"C:\\\\x \\\"q\\\"\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\b\f\n\r\t\x01\x7f", "\"\\b\\f\\n\\r\\t\\u0001\x7f\""},
      {"\u2028\u2029\u00e9", "\"\\u2028\\u2029\u00e9\""},
      {"bad\xFF", "\"bad\\ufffd\""},
  };
  for (const auto& [in, want] : strings) {
    SCOPED_TRACE(in);
    std::string out;
    AppendJSONString(out, in);
    EXPECT_EQ(out, want);
    Result<JSONValue> back = ReadJSON(out);
    ASSERT_TRUE(back);
  }
  const std::pair<double, std::string_view> numbers[] = {
      {0, "0"},           {50, "50"},     {7.5, "7.5"},         {0.1, "0.1"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {-2.5, "-2.5"},
  };
  for (const auto& [in, want] : numbers) {
    SCOPED_TRACE(want);
    std::string out;
    AppendJSONNumber(out, in);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace lc::policy
