#include "links/speed.h"
#include "links/speed_json.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lc::links {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kFormError = "a speed cap is a number in Mbit/s (both ways) or {\"down\": 50, \"up\": 10}";

TEST(Speed, TextJsonAndLimits) {
  struct Case {
    Speed s;
    std::string_view text, json;
    bool limits;
  };
  const Case cases[] = {
      {{50, 50}, "50 Mbit/s", "50", true},
      {{0, 0}, "unlimited", "0", false},
      {{0, 10}, "\u219110 Mbit/s", R"({"up":10})", true},
      {{7.5, 0}, "\u21937.5 Mbit/s", R"({"down":7.5})", true},
      {{50, 10}, "\u219350 \u219110 Mbit/s", R"({"down":50,"up":10})", true},
      {{0.25, 1000000}, "\u21930.25 \u21911000000 Mbit/s", R"({"down":0.25,"up":1000000})", true},
      {{-5, -5}, "unlimited", "-5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(String(c.s), c.text);
    EXPECT_EQ(MarshalJSON(c.s), c.json);
    EXPECT_EQ(Limits(c.s), c.limits);
    Result<Speed> back = UnmarshalJSON(c.json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.s);
  }
}

TEST(Speed, ReadsJson) {
  struct Case {
    std::string_view json;
    Speed want;
    bool ok;
  };
  const Case cases[] = {
      {"50", {50, 50}, true},
      {"7.5", {7.5, 7.5}, true},
      {R"({"down": 50})", {50, 0}, true},
      {R"({"up": 10, "down": 50})", {50, 10}, true},
      {"{}", {0, 0}, true},
      {"null", {0, 0}, true},
      {"-5", {-5, -5}, true},  // bounds are Check's job
      {R"({"down": 50, "up": 10, "burst": 5})", {}, false},
      {R"("50")", {}, false},
      {R"({"down": "50"})", {}, false},
      {"[50]", {}, false},
      {"true", {}, false},
      {"{", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Speed> got = UnmarshalJSON(c.json);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, kFormError);
    }
  }
}

TEST(Speed, JsonInsideADocument) {
  nlohmann::ordered_json doc;
  doc["Limit"] = Speed{50, 10};
  doc["Sym"] = Speed{2, 2};
  EXPECT_EQ(doc.dump(), R"({"Limit":{"down":50,"up":10},"Sym":2})");
  Result<Speed> back = FromJSON(doc["Limit"]);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Speed{50, 10}));
}

TEST(Speed, Check) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Speed s;
    bool ok;
  };
  const Case cases[] = {
      {{0, 0}, true},   {{1000000, 1000000}, true}, {{1000000.5, 0}, false}, {{0, 1000001}, false},
      {{-1, 0}, false}, {{0, -0.5}, false},         {{nan, 0}, false},       {{0, inf}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.s));
    Error e = Check(c.s);
    if (c.ok) {
      EXPECT_FALSE(e) << e.message;
    } else {
      EXPECT_EQ(e.message, "must be a speed in Mbit/s from 0 (no cap) up to 1000000");
    }
  }
}

TEST(Speed, ParseLimit) {
  struct Case {
    std::string_view in;
    double want;
    std::string_view err;
  };
  const Case cases[] = {
      {" Unlimited ", 0, ""},
      {"OFF", 0, ""},
      {"none", 0, ""},
      {"7.5", 7.5, ""},
      {"1e3", 1000, ""},
      {"0", 0, ""},
      {"1000000", 1000000, ""},
      {"", 0, "enter a speed in Mbit/s, like 50 or 7.5 (0 for unlimited)"},
      {"fast", 0, "enter a speed"},
      {"NaN", 0, "enter a speed"},
      {"Inf", 0, "enter a speed"},
      {"50 Mbit/s", 0, "enter a speed"},
      {"-1", 0, "the speed must be between 0 and 1000000 Mbit/s"},
      {"2000000", 0, "the speed must be between"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<double> got = ParseLimit(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message, HasSubstr(c.err));
    }
  }
}

}  // namespace
}  // namespace lc::links
