#pragma once
// The day table shared by the ledger and the history: for each local date, the bytes each program
// moved through each adapter and the bytes each adapter carried in all, plus its file form.
//
// usage.json is one compact line: {"version":1,"days":{"2025-03-01":{"apps":{...},"adapters":{...}}}}.
// Tables are written in ascending byte order of their keys, record members in a fixed order, byte
// pairs as {"Down":n,"Up":n}, and empty tables are left out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/saturate.h"

namespace lc::usage {

// The largest usage.json that is read. 400 days of a heavy user, 200 programs a day with long
// paths over two adapters, come to about 30 MB; a larger file is damage, not history.
inline constexpr size_t MaxFileBytes = size_t{64} << 20;

// Bytes received (Down) and sent (Up) by a program or an adapter. Counts are never negative; sums
// hold at the top of the range, where a damaged or hand-edited file can put a count.
struct Bytes {
  int64_t Down = 0;
  int64_t Up = 0;

  [[nodiscard]] int64_t Total() const { return AddSat(Down, Up); }
  Bytes& operator+=(const Bytes& o) {
    Down = AddSat(Down, o.Down);
    Up = AddSat(Up, o.Up);
    return *this;
  }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A table from adapter name (compared exactly) to a byte pair.
using ByAdapter = std::map<std::string, Bytes>;

// One program's traffic on one day. exe and name are those given when the record was created.
struct AppRecord {
  std::string exe;
  std::string name;
  ByAdapter via;

  friend bool operator==(const AppRecord&, const AppRecord&) = default;
};

struct DayRecord {
  std::map<std::string, AppRecord> apps;  // keyed by the program key, the lower-cased exe
  ByAdapter adapters;

  friend bool operator==(const DayRecord&, const DayRecord&) = default;
};

// Keyed by the local date "YYYY-MM-DD"; such keys sort as text in date order.
using Days = std::map<std::string, DayRecord, std::less<>>;

// The program key of an executable path.
[[nodiscard]] std::string ProgramKey(std::string_view exe);

// The file text of a day table: version 1, compact, on one line, without a line break at the end.
[[nodiscard]] std::string EncodeDays(const Days& days);

// Reads the file text. Members other than "version" and "days" are ignored, any "version" is
// accepted, and a missing or null "days" gives an empty table. Member names of records match
// ignoring ASCII case; null stands for an empty value. A negative count is damage. A text larger
// than MaxFileBytes or nested deeper than 64 levels (a real file nests 7) is refused before it is
// parsed.
[[nodiscard]] Result<Days> DecodeDays(std::string_view text);

}  // namespace lc::usage
