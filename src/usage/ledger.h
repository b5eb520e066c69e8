#pragma once
// The usage ledger: for each local calendar day, the bytes each program moved through each adapter
// and the bytes each adapter carried in all. It lives in the routing process, is fed by the
// per-program meters (AddApp, twice a second) and the link feeder (AddAdapter, once a second),
// keeps 400 days and is saved to usage.json when something changed. Other processes read the file
// with ReadReport and ReadHistory and never share the routing process's ledger.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "usage/days.h"

namespace lc::usage {

// How long days are kept, counted back in calendar days from today.
inline constexpr int KeepDays = 400;

struct AppUsage {
  std::string Exe;
  std::string Name;
  Bytes Today;
  Bytes Month;
  ByAdapter TodayVia;  // empty when the program had no traffic today
};

struct AdapterUsage {
  std::string Name;
  Bytes Today;
  Bytes Month;
};

// Today's and this month's figures.
struct Report {
  std::string Day;                     // today's key, YYYY-MM-DD; empty in a report of no ledger
  std::vector<AppUsage> Apps;          // one per program key seen this month, largest month first
  std::vector<AdapterUsage> Adapters;  // one per adapter name seen this month, by name
};

// The report of a day table as of now: the days of now's month, today's apart.
[[nodiscard]] Report MakeReport(const Days& days, Time now);

// The cut-off key of a flush at now: the local date KeepDays calendar days back. Days whose keys
// sort before it are dropped.
[[nodiscard]] std::string CutoffKey(Time now);

struct Opened;

// Puts the file's whole text at path, replacing what was there. The ledger's own writer creates
// the folder and writes through WriteFileAtomic.
using WriteFunc = std::function<Error(const std::filesystem::path& path, std::string_view text)>;

// Thread-safe. mu_ guards the day table and the change counts and is held for the whole of each
// addition and report, but never across file work: Flush encodes the table under it and writes
// the text after letting it go, so a slow disk holds up no addition (the meters add under the
// registry's lock, which every new connection takes). writeMu_ lets one flush at a time do file
// work, so an older text never lands after a newer one.
// Lock order: AppRegistry::mu, then AppMeter::vmu, then Ledger::mu_; Ledger::writeMu_, then
// Ledger::mu_.
class Ledger : public std::enable_shared_from_this<Ledger> {
 public:
  // An empty ledger saved to path. now gives the current time; its local date names the day. write
  // replaces the ledger's own writer (tests stall or fail it).
  explicit Ledger(std::filesystem::path path, NowFunc now = SystemNow, WriteFunc write = nullptr);

  // Adds a program's bytes through an adapter to today. Records are keyed by the lower-cased
  // exe; a new record keeps this exe and name. Nothing happens when both counts are 0 or less; a
  // negative count beside a positive one adds 0. Sums hold at the top of the int64_t range.
  void AddApp(std::string_view exe, std::string_view name, std::string_view adapter, int64_t down, int64_t up);
  // Adds an adapter's own bytes to today, with the same guard.
  void AddAdapter(std::string_view adapter, int64_t down, int64_t up);

  // Writes the file when something changed since the last successful write, after dropping the
  // days before the cut-off. On failure the data stays and the next flush writes again; so do
  // additions made while the write was under way. Concurrent flushes write one after the other.
  [[nodiscard]] Error Flush();

  // Starts a coroutine on ex that flushes once per period; a period of 0 or less flushes never. The
  // first failure after a success is logged as a warning, the failures that repeat it are not, and
  // the first success after a failure is logged too. Flush writes and syncs a file, so ex should
  // be the blocking pool's executor, not a network thread's. The task ends when ex's context stops
  // or the ledger is gone; it holds no reference that keeps the ledger alive, so the ledger must be
  // owned by a shared_ptr (as Open gives it).
  void FlushEvery(const asio::any_io_executor& ex, Duration period);

  // Today and this month, as of the clock's now.
  [[nodiscard]] usage::Report Report() const;

  // Whether something was added since the last successful write.
  [[nodiscard]] bool Dirty() const;
  // A copy of the day table.
  [[nodiscard]] Days Snapshot() const;

 private:
  friend Opened Open(const std::filesystem::path& path, NowFunc now);

  DayRecord& today();  // mu_ held

  const std::filesystem::path path_;
  const NowFunc now_;
  const WriteFunc write_;
  std::mutex writeMu_;
  // Guarded by writeMu_: the file at path_ was there at the start but could not be read, or was
  // damaged and could not be moved aside; it is read again before the next write.
  bool unread_ = false;
  mutable std::mutex mu_;
  Days days_;             // guarded by mu_
  uint64_t changes_ = 0;  // guarded by mu_; additions so far
  uint64_t saved_ = 0;    // guarded by mu_; changes_ as of the text last written
};

struct Opened {
  std::shared_ptr<Ledger> ledger;  // always usable
  Error error;                     // set when the file could not be read or was set aside
};

// Opens the ledger saved at path. A missing file gives an empty ledger and no error.
//
// A file that was read but is damaged (it does not decode, or is larger than MaxFileBytes) is
// renamed to its name plus ".bad" (".bad.1", ".bad.2", ... when earlier ones are there) and the
// ledger starts empty; the error says so ("usage history could not be read and was set aside as
// usage.json.bad: ...") and the caller logs it as a warning. Should the rename fail, the first
// flush tries again before it writes.
//
// A file that cannot be read at all (permissions, another program holding it) is left where it
// is, and the ledger starts empty with an error that says so. Each flush first reads it again: a
// history is merged with what came meanwhile, a damaged file is set aside, and while it still
// cannot be read the flush fails rather than overwrite it.
[[nodiscard]] Opened Open(const std::filesystem::path& path, NowFunc now = SystemNow);

// The report of the file at path as of now; a missing or unreadable file reads as empty.
[[nodiscard]] Report ReadReport(const std::filesystem::path& path, NowFunc now = SystemNow);

// The interface octet counters of one adapter, as the scheduler's link totals give them.
struct LinkTotal {
  std::string Name;
  uint64_t In = 0;   // octets received
  uint64_t Out = 0;  // octets sent
};

// Turns adapters' running octet counters into ledger additions. Owned by the one task that feeds
// it once a second; not thread-safe.
class LinkFeeder {
 public:
  // Adds each adapter's growth since the previous feed. The first feed of a name only records its
  // counters; a counter that went backwards (the interface was reset) adds nothing and restarts
  // from the new value. The caller passes the totals it read under the scheduler's lock, not
  // holding that lock.
  void Feed(std::span<const LinkTotal> totals, Ledger& ledger);

 private:
  struct Seen {
    uint64_t in = 0;
    uint64_t out = 0;
  };
  std::map<std::string, Seen> prev_;  // never shrinks: names that disappear stay
};

}  // namespace lc::usage
