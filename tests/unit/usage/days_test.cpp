#include "usage/days.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lc::usage {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Days, ByteSumsHoldAtTheTopOfTheRange) {
  struct Case {
    const char* name;
    Bytes a, b, sum;
    int64_t total;  // of the sum
  };
  const Case cases[] = {
      {"small", {1, 2}, {3, 4}, {4, 6}, 10},
      {"down reaches the top", {kMax - 1, 0}, {1, 0}, {kMax, 0}, kMax},
      {"down passes the top", {kMax - 1, 0}, {5, 0}, {kMax, 0}, kMax},
      {"both at the top", {kMax, kMax}, {kMax, kMax}, {kMax, kMax}, kMax},
      {"the total passes the top", {kMax / 2 + 1, 0}, {0, kMax / 2 + 1}, {kMax / 2 + 1, kMax / 2 + 1}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes sum = c.a;
    sum += c.b;
    EXPECT_EQ(sum, c.sum);
    EXPECT_EQ(sum.Total(), c.total);
  }
}

TEST(Days, DecodeRefusesDamagedCounts) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view err;  // empty when the text decodes
  };
  auto adapters = [](std::string_view pair) {
    return R"({"days":{"2025-01-01":{"adapters":{"A":)" + std::string(pair) + "}}}}";
  };
  const Case cases[] = {
      {"the largest count", adapters(R"({"Down":9223372036854775807,"Up":0})"), ""},
      {"negative down", adapters(R"({"Down":-1,"Up":0})"),
       "usage.json: day \"2025-01-01\", \"adapters\", adapter \"A\", \"Down\" must be a count of bytes, not the "
       "negative number -1"},
      {"negative up of a program",
       R"({"days":{"2025-01-01":{"apps":{"a":{"via":{"A":{"Down":1,"Up":-9223372036854775808}}}}}}})",
       "program \"a\", \"via\", adapter \"A\", \"Up\" must be a count of bytes, not the negative number"},
      {"beyond the double range", adapters(R"({"Down":1e400})"),
       "usage.json: line 1, column 48: the number 1e400 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeDays(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message, HasSubstr(c.err));
    }
  }
}

// A small valid table with what a real file holds: several days, programs on several adapters,
// names beyond ASCII, a count at the top of the range.
Days sampleDays() {
  Days days;
  DayRecord& first = days["2025-03-14"];
  first.apps["c:\\program files\\tool\\tool.exe"] = {
      "C:\\Program Files\\Tool\\Tool.exe", "Tool.exe", {{"Wi-Fi", {1200, 34}}, {"Ethernet", {0, 7}}}};
  first.apps[""] = {"", "(unidentified)", {{"Wi-Fi", {5, 5}}}};
  first.adapters = {{"Wi-Fi", {1205, 39}}, {"Ethernet", {0, 7}}};
  DayRecord& second = days["2025-03-15"];
  second.apps["c:\\spiele\\größe.exe"] = {"C:\\Spiele\\Größe.exe", "Größe.exe", {{"LTE", {kMax, 1}}}};
  second.adapters = {{"LTE", {kMax, 1}}};
  days["2025-03-16"].adapters = {{"Сеть", {3, 4}}};
  return days;
}

// One random edit of text: a byte flipped, a cut, a piece inserted, removed or repeated, a run of
// brackets, or a number replaced.
void mutate(std::string& text, std::mt19937_64& rng) {
  static constexpr std::string_view numbers[] = {"0",
                                                 "7",
                                                 "1.5",
                                                 "-0",
                                                 "-1",
                                                 "-9223372036854775808",
                                                 "9223372036854775807",
                                                 "9223372036854775808",
                                                 "18446744073709551616",
                                                 "1e400",
                                                 "99999999999999999999999999"};
  static constexpr std::string_view pieces[] = {"[",    "{",    "]",        "}",       "\"",       ",",       ":",
                                                "null", "true", "\"\"",     "{}",      "[]",       "\\u0000", "\\ud800",
                                                "\\",   "\xff", "\"Down\"", "\"via\"", "\"apps\":"};
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  size_t at = pick(text.size() + 1);
  switch (rng() % 7) {
    case 0:
      if (!text.empty()) text[pick(text.size())] ^= static_cast<char>(1u << pick(8));
      break;
    case 1:
      text.resize(at);
      break;
    case 2:
      text.insert(at, rng() % 2 ? pieces[pick(std::size(pieces))] : numbers[pick(std::size(numbers))]);
      break;
    case 3:
      text.insert(at, 1 + pick(200), rng() % 2 ? '[' : '{');
      break;
    case 4:
      text.erase(at, pick(40));
      break;
    case 5:
      text.insert(at, text.substr(pick(text.size()), pick(60)));
      break;
    default: {
      // The next number, replaced.
      size_t start = text.find_first_of("0123456789", at);
      if (start == std::string::npos) break;
      size_t end = text.find_first_not_of("0123456789", start);
      text.replace(start, end - start, numbers[pick(std::size(numbers))]);
      break;
    }
  }
}

TEST(DaysFuzz, DamagedFilesDecodeOrFailCleanly) {
  // Seeded, so a failure repeats; LC_FUZZ_ITERATIONS runs longer. Nothing is asserted but that a
  // decode gives a table or an error (the sanitizer builds watch the rest), and that a table
  // survives being written and read again.
  int iterations = 3000;
  if (const char* env = std::getenv("LC_FUZZ_ITERATIONS")) iterations = std::max(1, std::atoi(env));
  const std::string valid = EncodeDays(sampleDays());
  ASSERT_EQ(DecodeDays(valid).value_or(Days{}), sampleDays());
  std::mt19937_64 rng(20250315);
  int decoded = 0;
  for (int i = 0; i < iterations; i++) {
    std::string text = valid;
    for (uint64_t edits = 1 + rng() % 4; edits > 0; edits--) mutate(text, rng);
    auto days = DecodeDays(text);
    if (!days) {
      ASSERT_FALSE(days.error().message.empty()) << text;
      continue;
    }
    decoded++;
    auto again = DecodeDays(EncodeDays(*days));
    ASSERT_TRUE(again) << text << "\n" << again.error().message;
    ASSERT_EQ(*again, *days) << text;
  }
  // Some damage leaves a file that still decodes; without any, the round trip was never tried.
  EXPECT_GT(decoded, iterations / 20);
}

}  // namespace
}  // namespace lc::usage
