#include "base/clock.h"

#include <ctime>

namespace lc {

CivilTime ToLocal(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) frac += 1000000000, secs -= 1;
  __time64_t tt = secs;
  struct tm tm {};
  _localtime64_s(&tm, &tt);
  // The offset is what the local broken-down time reads as UTC, minus the instant.
  struct tm asUtc = tm;
  __time64_t localAsUtc = _mkgmtime64(&asUtc);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec,         frac,           static_cast<int>(localAsUtc - tt)};
}

Time FromLocal(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  __time64_t tt = _mktime64(&tm);
  return Time(std::chrono::seconds(tt));
}

}  // namespace lc
