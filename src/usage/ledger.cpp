#include "usage/ledger.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "usage/history.h"

namespace lc::usage {

namespace {

// What the saved file held when it was read.
struct Loaded {
  enum class State { Missing, Unreadable, Damaged, Good };
  State state = State::Missing;
  Days days;    // Good: the file's days
  Error error;  // Unreadable, Damaged: why
};

Loaded load(const std::filesystem::path& path) {
  auto text = ReadFileLimited(path, MaxFileBytes);
  if (!text) {
    if (IsNotExist(text.error())) return {};
    // A file larger than any real history is damage; any other failure (permissions, a program
    // holding the file) says nothing about what is in it.
    auto state = IsTooLarge(text.error()) ? Loaded::State::Damaged : Loaded::State::Unreadable;
    return {state, {}, text.error()};
  }
  auto days = DecodeDays(*text);
  if (!days) return {Loaded::State::Damaged, {}, days.error()};
  return {Loaded::State::Good, std::move(*days), {}};
}

// The text of a damaged file's warning.
Error setAsideWarning(const SetAside& aside, const Error& cause) {
  return Wrap("usage history could not be read and was set aside as " + PathToUtf8(aside.name), cause);
}

// Adds later's records to earlier's (the file's days, from before the ledger started). A program
// record in both keeps earlier's exe and name, as the first one made.
void addLater(Days& earlier, const Days& later) {
  for (const auto& [key, day] : later) {
    DayRecord& into = earlier[key];
    for (const auto& [appKey, app] : day.apps) {
      auto [it, added] = into.apps.try_emplace(appKey, app);
      if (added) continue;
      for (const auto& [adapter, bytes] : app.via) it->second.via[adapter] += bytes;
    }
    for (const auto& [adapter, bytes] : day.adapters) into.adapters[adapter] += bytes;
  }
}

}  // namespace

std::string CutoffKey(Time now) {
  namespace chr = std::chrono;
  CivilTime c = ToLocal(now);
  chr::year_month_day today{chr::year(c.year), chr::month(static_cast<unsigned>(c.month)),
                            chr::day(static_cast<unsigned>(c.day))};
  chr::year_month_day cut{chr::sys_days(today) - chr::days(KeepDays)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(cut.year()), static_cast<unsigned>(cut.month()),
                     static_cast<unsigned>(cut.day()));
}

Report MakeReport(const Days& days, Time now) {
  Report r;
  r.Day = LocalDate(now);
  const std::string month = r.Day.substr(0, 7);  // "YYYY-MM"
  std::map<std::string, size_t> appAt;           // program key -> index in r.Apps
  std::map<std::string, AdapterUsage> adapters;  // by name, so already in byte order
  // Days are visited in date order, so a program's Exe and Name come from its earliest record of
  // the month.
  for (auto it = days.lower_bound(month); it != days.end() && it->first.starts_with(month); ++it) {
    const bool isToday = it->first == r.Day;
    for (const auto& [key, rec] : it->second.apps) {
      auto [at, added] = appAt.try_emplace(key, r.Apps.size());
      if (added) {
        r.Apps.emplace_back();
        r.Apps.back().Exe = rec.exe;
        r.Apps.back().Name = rec.name;
      }
      AppUsage& app = r.Apps[at->second];
      for (const auto& [adapter, bytes] : rec.via) {
        app.Month += bytes;
        if (isToday) {
          app.Today += bytes;
          app.TodayVia[adapter] += bytes;
        }
      }
    }
    for (const auto& [name, bytes] : it->second.adapters) {
      AdapterUsage& a = adapters[name];
      a.Name = name;
      a.Month += bytes;
      if (isToday) a.Today += bytes;
    }
  }
  std::stable_sort(r.Apps.begin(), r.Apps.end(),
                   [](const AppUsage& a, const AppUsage& b) { return a.Month.Total() > b.Month.Total(); });
  r.Adapters.reserve(adapters.size());
  for (auto& [name, a] : adapters) r.Adapters.push_back(std::move(a));
  return r;
}

namespace {

Error writeFile(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    if (Error e = MakeDirs(path.parent_path(), 0755)) return e;
  }
  return WriteFileAtomic(path, text, 0644);
}

}  // namespace

Ledger::Ledger(std::filesystem::path path, NowFunc now, WriteFunc write)
    : path_(std::move(path)), now_(std::move(now)), write_(write ? std::move(write) : writeFile) {}

DayRecord& Ledger::today() { return days_[LocalDate(now_())]; }

void Ledger::AddApp(std::string_view exe, std::string_view name, std::string_view adapter, int64_t down, int64_t up) {
  if (down <= 0 && up <= 0) return;
  // A negative half adds nothing: written out, it would make the file unreadable.
  Bytes add{std::max<int64_t>(down, 0), std::max<int64_t>(up, 0)};
  std::string key = ProgramKey(exe);
  std::lock_guard lock(mu_);
  auto [it, added] = today().apps.try_emplace(std::move(key));
  if (added) {
    it->second.exe = exe;
    it->second.name = name;
  }
  it->second.via[std::string(adapter)] += add;
  changes_++;
}

void Ledger::AddAdapter(std::string_view adapter, int64_t down, int64_t up) {
  if (down <= 0 && up <= 0) return;
  Bytes add{std::max<int64_t>(down, 0), std::max<int64_t>(up, 0)};
  std::lock_guard lock(mu_);
  today().adapters[std::string(adapter)] += add;
  changes_++;
}

Error Ledger::Flush() {
  // One flush at a time, so texts reach the file in the order they were taken.
  std::lock_guard writing(writeMu_);
  {
    std::lock_guard lock(mu_);
    if (changes_ == saved_) return {};
  }
  if (unread_) {
    // The file could not be taken in at the start, and is never overwritten unread.
    Loaded file = load(path_);
    switch (file.state) {
      case Loaded::State::Unreadable:
        return Wrap("usage history: the file could not be read, so it is not overwritten", file.error);
      case Loaded::State::Damaged: {
        SetAside aside = SetAsideFile(path_);
        if (aside.error) return Wrap("usage history: could not set aside the damaged file", aside.error);
        log::Printf("warning: {}\n", setAsideWarning(aside, file.error).message);
        break;
      }
      case Loaded::State::Good: {
        std::lock_guard lock(mu_);
        addLater(file.days, days_);
        days_ = std::move(file.days);
        break;
      }
      case Loaded::State::Missing:
        break;
    }
    unread_ = false;
  }
  // The text is taken under the mutex and written without it: additions and reports go on while
  // the disk is slow.
  std::string text;
  uint64_t taken = 0;
  {
    std::lock_guard lock(mu_);
    days_.erase(days_.begin(), days_.lower_bound(CutoffKey(now_())));
    text = EncodeDays(days_);
    taken = changes_;
  }
  if (Error e = write_(path_, text)) return e;
  std::lock_guard lock(mu_);
  saved_ = taken;  // additions made during the write keep the ledger dirty
  return {};
}

namespace {

asio::awaitable<void> flushLoop(std::weak_ptr<Ledger> weak, Duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool failing = false;
  for (;;) {
    timer.expires_after(period);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the context is shutting down
    std::shared_ptr<Ledger> ledger = weak.lock();
    if (!ledger) co_return;
    // A failed write leaves the ledger dirty; the next period tries again. Only the change between
    // failing and working is news: a disk that stays full would otherwise fill the log too.
    Error e = ledger->Flush();
    if (e && !failing) log::Printf("warning: usage history could not be saved: {}\n", e.message);
    if (!e && failing) log::Printf("usage history is saved again\n");
    failing = static_cast<bool>(e);
  }
}

}  // namespace

void Ledger::FlushEvery(const asio::any_io_executor& ex, Duration period) {
  if (period <= Duration::zero()) return;
  asio::co_spawn(ex, flushLoop(weak_from_this(), period), asio::detached);
}

Report Ledger::Report() const {
  std::lock_guard lock(mu_);
  return MakeReport(days_, now_());
}

bool Ledger::Dirty() const {
  std::lock_guard lock(mu_);
  return changes_ != saved_;
}

Days Ledger::Snapshot() const {
  std::lock_guard lock(mu_);
  return days_;
}

Opened Open(const std::filesystem::path& path, NowFunc now) {
  auto ledger = std::make_shared<Ledger>(path, std::move(now));
  Loaded file = load(path);
  switch (file.state) {
    case Loaded::State::Missing:
      return {ledger, {}};
    case Loaded::State::Good:
      ledger->days_ = std::move(file.days);
      return {ledger, {}};
    case Loaded::State::Unreadable:
      ledger->unread_ = true;
      return {ledger,
              Wrap("usage history could not be read and is left as it is; it is read again before the next save",
                   file.error)};
    case Loaded::State::Damaged: {
      SetAside aside = SetAsideFile(path);
      // A failed move is not reported here: the first flush reads the file again and moves it
      // before it writes, or does not write.
      if (aside.error) ledger->unread_ = true;
      return {ledger, setAsideWarning(aside, file.error)};
    }
  }
  return {ledger, {}};
}

Report ReadReport(const std::filesystem::path& path, NowFunc now) {
  return MakeReport(ReadHistory(path).days(), now());
}

void LinkFeeder::Feed(std::span<const LinkTotal> totals, Ledger& ledger) {
  for (const LinkTotal& t : totals) {
    auto it = prev_.find(t.Name);
    if (it != prev_.end() && t.In >= it->second.in && t.Out >= it->second.out) {
      ledger.AddAdapter(t.Name, static_cast<int64_t>(t.In - it->second.in),
                        static_cast<int64_t>(t.Out - it->second.out));
    }
    prev_[t.Name] = Seen{t.In, t.Out};
  }
}

}  // namespace lc::usage
