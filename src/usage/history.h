#pragma once
// The usage history as the window reads it: the day table of usage.json, read once, then queried
// for any range of days as rows (the usage page and its CSV export) or per-program totals.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/saturate.h"
#include "usage/days.h"

namespace lc::usage {

// One program's bytes through one adapter on one day.
struct Row {
  std::string Date;  // YYYY-MM-DD
  std::string Exe;
  std::string Name;
  std::string Adapter;
  int64_t Down = 0;
  int64_t Up = 0;

  [[nodiscard]] int64_t Total() const { return AddSat(Down, Up); }
};

// One program's bytes over a range of days.
struct AppTotal {
  std::string Exe;
  std::string Name;
  Bytes Total;
  ByAdapter Via;
};

// Immutable once built; safe to read from several threads.
class History {
 public:
  History() = default;
  explicit History(Days days) : days_(std::move(days)) {}

  // Every program's bytes per adapter on the days from `from` to `to`, both included, sorted by
  // date, then name, then adapter (byte order). The days' adapter totals are not part of rows.
  [[nodiscard]] std::vector<Row> Rows(std::string_view from, std::string_view to) const;
  // The same range per program (grouped by the lower-cased exe, named as on its earliest day),
  // largest total first, equal totals by name.
  [[nodiscard]] std::vector<AppTotal> Apps(std::string_view from, std::string_view to) const;

  [[nodiscard]] const Days& days() const { return days_; }

 private:
  Days days_;
};

// The history in the file at path; a missing, locked or malformed file gives an empty history.
[[nodiscard]] History ReadHistory(const std::filesystem::path& path);

// A history built from rows, in order: each row adds its pair to its program's adapter entry and to
// the day's adapter total. A program record takes Exe and Name from its first row.
[[nodiscard]] History NewHistory(std::span<const Row> rows);

}  // namespace lc::usage
