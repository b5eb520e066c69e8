#include "base/clock.h"

#include <gtest/gtest.h>

namespace lc {
namespace {

using namespace std::chrono;

TEST(RFC3339, FormatsAndParses) {
  // 2024-03-01T11:30:05.1234Z
  Time t = Time(seconds(1709292605) + nanoseconds(123400000));
  EXPECT_EQ(FormatRFC3339(t, 0), "2024-03-01T11:30:05.1234Z");
  EXPECT_EQ(FormatRFC3339(t, 3600), "2024-03-01T12:30:05.1234+01:00");
  EXPECT_EQ(FormatRFC3339(t, -5 * 3600 - 1800), "2024-03-01T06:00:05.1234-05:30");
  EXPECT_EQ(FormatRFC3339(Time(seconds(0)), 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time(seconds(-1)), 0), "1969-12-31T23:59:59Z");

  for (const char* text : {"2024-03-01T12:30:05.1234+01:00", "2024-03-01T11:30:05.1234Z",
                           "2024-03-01T06:00:05.123400000-05:30"}) {
    SCOPED_TRACE(text);
    auto got = ParseRFC3339(text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, t);
  }
  for (const char* bad : {"", "2024-03-01", "2024-03-01T12:30:05", "2024-13-01T00:00:00Z", "2024-03-01T12:30:05.Z",
                          "2024-03-01T12:30:05Zjunk"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
}

// The clock counts nanoseconds in 64 bits: about 1678 to 2261. A time outside is an error, never a
// count that wrapped around (which read a status file from 1677 as written just now).
TEST(RFC3339, RefusesTimesTheClockCannotHold) {
  struct Case {
    const char* text;
    const char* utc;  // what it reads as, or nothing when refused
  };
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-11T23:47:16.854775808Z", nullptr},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
      {"1677-09-21T00:12:43.145224191Z", nullptr},
      {"9999-12-31T23:59:59Z", nullptr},
      {"0001-01-01T00:00:00Z", nullptr},
      {"1677-01-01T00:00:00+01:00", nullptr},
      {"2262-04-12T01:00:00+02:00", "2262-04-11T23:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> got = ParseRFC3339(c.text);
    if (c.utc != nullptr) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(FormatRFC3339(*got, 0), c.utc);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message,
                fmt::format("time \"{}\" is outside the years this program can hold (1678 to 2261)", c.text));
    }
  }
}

TEST(LocalTime, RoundTripsThroughTheCalendar) {
  Time t = FromLocal(2024, 2, 29, 23, 59, 58);
  CivilTime c = ToLocal(t);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(LocalDate(t), "2024-02-29");
  EXPECT_EQ(LocalClock(t), "23:59:58");
  EXPECT_EQ(LocalDate(t + seconds(2)), "2024-03-01");
  // Day 32 of January normalises to the 1st of February.
  EXPECT_EQ(LocalDate(FromLocal(2023, 1, 32)), "2023-02-01");
  // The local text and the instant agree.
  auto back = ParseRFC3339(FormatRFC3339(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace lc
