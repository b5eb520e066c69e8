#include "shaping/meter.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/program.h"
#include "base/text.h"
#include "net/coro.h"

namespace lc::shaping {

using net::kNoThrow;

namespace {

int64_t steadyNanos(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whether a meter without flows has been idle for longer than limit at now.
bool idleFor(const AppMeter& m, SteadyTime now, Duration limit) {
  if (m.flows.load(std::memory_order_relaxed) > 0) return false;
  return steadyNanos(now) - m.active.load(std::memory_order_relaxed) > limit.count();
}

}  // namespace

bool IsDataCap(const Error& e) { return e && (e.message == DataCapMessage || e.Root().message == DataCapMessage); }

std::string DisplayName(std::string_view exe) {
  if (exe.empty()) return std::string(Unidentified);
  std::string bundle = Bundle(exe);
  std::string_view p = bundle.empty() ? exe : std::string_view(bundle);
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  size_t cut = p.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? p : p.substr(cut + 1);
  // A path of separators only has no last element; show it as it is.
  return std::string(base.empty() ? exe : base);
}

// ---- AppMeter

void AppMeter::SetLimits(double down, double up) {
  SteadyTime now = PacingNow();
  setLimiter(limIn, down, now);
  setLimiter(limOut, up, now);
}

void AppMeter::SetAdapterLimits(const SpeedTable& table) {
  SteadyTime now = PacingNow();
  std::lock_guard lock(vmu);
  for (const AdBytesPtr& rec : ad) {
    const Speed* cap = CapFor(table, rec->Adapter);
    if (!cap || !Limits(*cap)) {
      rec->limIn.store(nullptr);
      rec->limOut.store(nullptr);
    }
  }
  for (const auto& [name, speed] : table) {
    if (!Limits(speed)) continue;
    AdBytesPtr rec = findLocked(name);
    if (!rec) rec = ad.emplace_back(std::make_shared<AdBytes>(name));
    setLimiter(rec->limIn, speed.Down * BytesPerMbit, now);
    setLimiter(rec->limOut, speed.Up * BytesPerMbit, now);
  }
}

void AppMeter::attach(std::string_view adapter) {
  flows.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(vmu);
  auto it = via.find(adapter);
  if (it == via.end()) it = via.emplace(std::string(adapter), 0).first;
  it->second++;
}

void AppMeter::detach(std::string_view adapter) {
  flows.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(vmu);
  auto it = via.find(adapter);
  if (it == via.end()) return;
  if (--it->second < 1) via.erase(it);
}

AdBytesPtr AppMeter::findLocked(std::string_view name) const {
  for (const AdBytesPtr& rec : ad) {
    if (EqualFold(rec->Adapter, name)) return rec;
  }
  return nullptr;
}

AdBytesPtr AppMeter::adapter(std::string_view name) {
  std::lock_guard lock(vmu);
  if (AdBytesPtr rec = findLocked(name)) return rec;
  return ad.emplace_back(std::make_shared<AdBytes>(std::string(name)));
}

AdBytesPtr AppMeter::findAdapter(std::string_view name) const {
  std::lock_guard lock(vmu);
  return findLocked(name);
}

std::map<std::string, int64_t> AppMeter::Via() const {
  std::lock_guard lock(vmu);
  return {via.begin(), via.end()};
}

// ---- AppRegistry

// What the tick coroutine shares with its registry: the registry, or null once it is gone. A tick
// runs under mu, so the destructor waits for a running one.
struct AppRegistry::Task {
  std::mutex mu;
  AppRegistry* reg = nullptr;  // guarded by mu
};

asio::awaitable<void> AppRegistry::run(std::shared_ptr<Task> task, Duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    // A ticker skips the ticks it missed rather than firing them back to back.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + period;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    std::lock_guard lock(task->mu);
    if (!task->reg) co_return;
    task->reg->Tick();
  }
}

AppRegistry::AppRegistry(RegistryOptions opts)
    : now_(opts.now ? std::move(opts.now) : SteadyFunc(SteadyNow)),
      executor_(std::move(opts.executor)),
      period_(opts.tickPeriod),
      prevTick(now_()),
      task(std::make_shared<Task>()) {
  task->reg = this;
}

AppRegistry::~AppRegistry() {
  std::lock_guard lock(task->mu);
  task->reg = nullptr;
}

AppMeterPtr AppRegistry::For(std::string_view exe) {
  if (executor_) {
    std::call_once(started, [this] {
      {
        std::lock_guard lock(mu);
        prevTick = now_();
      }
      asio::co_spawn(*executor_, run(task, period_), asio::detached);
    });
  }
  // Marked active under the lock, so that no tick can drop the meter between the lookup and the
  // mark; the clock is read before, so no clock reading waits under the lock.
  const int64_t now = steadyNanos(now_());
  std::string key = ToLower(exe);
  std::lock_guard lock(mu);
  auto it = by.find(key);
  if (it == by.end()) {
    it = by.emplace(std::move(key), std::make_shared<AppMeter>(DisplayName(exe), std::string(exe))).first;
  }
  it->second->active.store(now, std::memory_order_relaxed);
  return it->second;
}

void AppRegistry::collect(const AppMeterPtr& m, std::vector<Addition>& adds) {
  if (!ledger) return;
  std::vector<AdBytesPtr> records;
  {
    std::lock_guard lock(m->vmu);
    records = m->ad;
  }
  for (AdBytesPtr& rec : records) {
    int64_t in = rec->in.load(std::memory_order_relaxed);
    int64_t out = rec->out.load(std::memory_order_relaxed);
    if (in == rec->lastIn && out == rec->lastOut) continue;
    int64_t down = in - rec->lastIn, up = out - rec->lastOut;
    rec->lastIn = in;
    rec->lastOut = out;
    adds.push_back(Addition{m, std::move(rec), down, up});
  }
}

void AppRegistry::hand(usage::Ledger* l, const std::vector<Addition>& adds) {
  if (!l) return;
  for (const Addition& a : adds) l->AddApp(a.meter->Exe, a.meter->Name, a.rec->Adapter, a.down, a.up);
}

void AppRegistry::Tick() {
  SteadyTime now = now_();
  std::vector<Addition> adds;
  std::shared_ptr<usage::Ledger> l;
  std::unique_lock lock(mu);
  const double dt = std::chrono::duration<double>(now - prevTick).count();
  prevTick = now;
  for (auto it = by.begin(); it != by.end();) {
    AppMeter& m = *it->second;
    int64_t in = m.in.load(std::memory_order_relaxed);
    int64_t out = m.out.load(std::memory_order_relaxed);
    // A clock that stood still or went back gives no rate; the previous one stays.
    if (dt > 0) {
      m.rateIn = static_cast<double>(in - m.lastIn) / dt;
      m.rateOut = static_cast<double>(out - m.lastOut) / dt;
    }
    if (in != m.lastIn || out != m.lastOut) m.active.store(steadyNanos(now), std::memory_order_relaxed);
    m.lastIn = in;
    m.lastOut = out;
    collect(it->second, adds);
    // A later flow of the program starts a fresh meter at 0; the ledger keeps what was recorded.
    if (idleFor(m, now, MeterDropAfter)) {
      it = by.erase(it);
    } else {
      ++it;
    }
  }
  l = ledger;
  lock.unlock();
  // The ledger takes its own lock, which a flush holds while it encodes; never under ours, which
  // every new connection takes.
  hand(l.get(), adds);
}

std::vector<AppStats> AppRegistry::Snapshot() const {
  SteadyTime now = now_();
  std::lock_guard lock(mu);
  std::vector<AppStats> out;
  out.reserve(by.size());
  for (const auto& [key, p] : by) {
    const AppMeter& m = *p;
    if (idleFor(m, now, MeterHideAfter)) continue;
    AppStats s;
    s.Name = m.Name;
    s.Exe = m.Exe;
    s.Down = m.rateIn;
    s.Up = m.rateOut;
    s.TotalDown = m.in.load(std::memory_order_relaxed);
    s.TotalUp = m.out.load(std::memory_order_relaxed);
    s.Flows = m.flows.load(std::memory_order_relaxed);
    s.Via = m.Via();
    out.push_back(std::move(s));
  }
  return out;
}

void AppRegistry::Each(const std::function<void(AppMeter&)>& action) const {
  std::vector<AppMeterPtr> meters;
  {
    std::lock_guard lock(mu);
    meters.reserve(by.size());
    for (const auto& [key, m] : by) meters.push_back(m);
  }
  for (const AppMeterPtr& m : meters) action(*m);
}

void AppRegistry::SetLedger(std::shared_ptr<usage::Ledger> l) {
  std::lock_guard lock(mu);
  ledger = std::move(l);
}

Error AppRegistry::Flush() {
  std::vector<Addition> adds;
  std::shared_ptr<usage::Ledger> l;
  {
    std::lock_guard lock(mu);
    for (const auto& [key, m] : by) collect(m, adds);
    l = ledger;
  }
  if (!l) return Error{};
  hand(l.get(), adds);
  return l->Flush();
}

void AppRegistry::SaveAtExit() {
  if (Error e = Flush()) log::Printf("warning: the last usage could not be saved: {}\n", e.message);
}

usage::Report AppRegistry::UsageReport() const {
  std::shared_ptr<usage::Ledger> l;
  {
    std::lock_guard lock(mu);
    l = ledger;
  }
  if (!l) return usage::Report{};
  return l->Report();
}

}  // namespace lc::shaping
