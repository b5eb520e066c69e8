#include "usage/days.h"

#include <cstdint>
#include <limits>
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
      {"negative down", adapters(R"({"Down":-1,"Up":0})"), "day \"2025-01-01\" adapter \"A\" Down: not a count"},
      {"negative up of a program",
       R"({"days":{"2025-01-01":{"apps":{"a":{"via":{"A":{"Down":1,"Up":-9223372036854775808}}}}}}})",
       "program \"a\" via adapter \"A\" Up: not a count"},
      {"beyond the double range", adapters(R"({"Down":1e400})"), "usage.json: invalid JSON: number overflow"},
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

}  // namespace
}  // namespace lc::usage
