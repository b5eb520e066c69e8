#include "base/value_text.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lc {
namespace {

using std::chrono::nanoseconds;
using ::testing::HasSubstr;

TEST(Quote, KeepsPrintableTextAndEscapesTheRest) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Wi-Fi", R"("Wi-Fi")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x86\x93", "\"caf\xC3\xA9 \xE2\x86\x93\""},  // printable UTF-8 stays
      {"\xC2\xA0", R"("\u00a0")"},                                 // no-break space does not print
      {"\xC2\x85", R"("\u0085")"},                                 // C1 control
      {"\xE2\x80\x8B", R"("\u200b")"},                             // zero-width space (format)
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},                     // supplementary private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},               // emoji prints
      {"\xff" "a", R"("\xffa")"},                                  // invalid byte
      {"\xC3", R"("\xc3")"},                                       // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                       // encoded surrogate is invalid
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Duration, FormatsInTheLargestUnitsWithoutTrailingZeros) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {300000000, "300ms"},
      {1500000, "1.5ms"},
      {45000000000, "45s"},
      {240000000000, "4m0s"},
      {3725000000000, "1h2m5s"},
      {90500000000, "1m30.5s"},
      {-2000000000, "-2s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

TEST(Duration, InWordsForMessages) {
  // Below a second in milliseconds; above, tenths only when they are not zero, rounded.
  struct Case {
    int64_t ms;
    std::string_view want;
  };
  const Case cases[] = {{0, "0 ms"},     {250, "250 ms"}, {999, "999 ms"}, {1000, "1 s"},    {5000, "5 s"},
                        {2500, "2.5 s"}, {2449, "2.4 s"}, {2960, "3 s"},   {-1500, "-1.5 s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(DurationWords(std::chrono::milliseconds(c.ms)), c.want);
  }
}

TEST(Duration, Parses) {
  struct Case {
    std::string_view in;
    int64_t want;
    std::string_view err;
  };
  const Case cases[] = {
      {"5s", 5000000000, ""},
      {"300ms", 300000000, ""},
      {"1m30s", 90000000000, ""},
      {"1.5h", 5400000000000, ""},
      {"-2m", -120000000000, ""},
      {"+1s", 1000000000, ""},
      {"0", 0, ""},
      {"1us", 1000, ""},
      {"1\xC2\xB5s", 1000, ""},
      {".5s", 500000000, ""},
      {"1.s", 1000000000, ""},
      {"", 0, "\"\" is not a duration (write it like 5s, 300ms or 1m30s)"},
      {"5", 0, "duration \"5\" has no unit (write it like 5s, 300ms or 1m30s)"},
      {"5x", 0, "duration \"5x\": unknown unit \"x\" (use ns, us, ms, s, m or h)"},
      {"s", 0, "\"s\" is not a duration"},
      {".s", 0, "\".s\" is not a duration"},
      {"-", 0, "\"-\" is not a duration"},
      {"9999999999h", 0, "\"9999999999h\" is not a duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->count(), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message, HasSubstr(c.err));
    }
  }
}

TEST(Float, ShortestPlainDecimal) {
  struct Case {
    double in;
    std::string_view plain;
  };
  const Case cases[] = {
      {50, "50"},
      {7.5, "7.5"},
      {0.25, "0.25"},
      {1000000, "1000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {0.00001, "0.00001"},
      {-3, "-3"},
      {0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(FormatFloat(c.in), c.plain);
  }
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
}

TEST(Float, Parses) {
  struct Case {
    std::string_view in;
    double want;
    bool ok;
  };
  const Case cases[] = {
      {"7.5", 7.5, true},  {"1e3", 1000, true},  {"-1", -1, true}, {"+2", 2, true},     {".5", 0.5, true},
      {"", 0, false},      {"fast", 0, false},   {"1 ", 0, false}, {"0x10", 0, false},  {"--1", 0, false},
      {"1e999", INFINITY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseFloat(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
}

}  // namespace
}  // namespace lc
