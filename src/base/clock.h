#pragma once
// Time as the program keeps it: wall-clock instants for what a person reads or a file stores (days,
// times in JSON files), steady instants for durations, deadlines and schedules (a wall clock stepped
// back must not stop them), an injectable "now" of either kind, local calendar dates and the
// RFC 3339 text of JSON files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc {

using Time = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
// The clocks a component reads; production passes SystemNow or SteadyNow, tests a fake.
using NowFunc = std::function<Time()>;
using SteadyFunc = std::function<SteadyTime()>;

[[nodiscard]] Time SystemNow();
[[nodiscard]] inline SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }

// Zero stands for "never" wherever a time may be unset (Time{} is the epoch).
[[nodiscard]] inline bool IsZero(Time t) { return t == Time{}; }
[[nodiscard]] inline bool IsZero(SteadyTime t) { return t == SteadyTime{}; }

// A time broken down in the local time zone.
struct CivilTime {
  int year = 0, month = 0, day = 0;  // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;      // 0-999999999
  int offsetSeconds = 0;  // local offset east of UTC at that instant
};

// Implemented per OS with the C library's local-time conversion, which follows the TZ setting.
[[nodiscard]] CivilTime ToLocal(Time t);
// The instant of a local calendar time; out-of-range fields are normalised (day 32 is the 1st of
// the next month, hour 24 the next day's midnight).
[[nodiscard]] Time FromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Local date "YYYY-MM-DD".
[[nodiscard]] std::string LocalDate(Time t);
// Local clock "HH:MM:SS", 24-hour.
[[nodiscard]] std::string LocalClock(Time t);

// "2024-03-01T12:30:05.123456789+01:00" in local time, the fraction without trailing zeros and left
// out when zero, "Z" for UTC.
[[nodiscard]] std::string FormatRFC3339(Time t);
// The same for a given offset (seconds east of UTC); used by tests and for UTC output.
[[nodiscard]] std::string FormatRFC3339(Time t, int offsetSeconds);
// Reads RFC 3339 with an optional fraction of up to nine digits and "Z" or a "+hh:mm" offset.
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view text);

}  // namespace lc
