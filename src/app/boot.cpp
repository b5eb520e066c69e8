#include "app/boot.h"

#include <chrono>
#include <stop_token>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "links/probe_targets.h"
#include "links/speed.h"
#include "links/v6.h"
#include "net/coro.h"
#include "platform/executable.h"
#include "state/status_rows.h"

namespace lc::app {

namespace {

using net::kNoThrow;

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
constexpr Duration kTickPeriod = 1s;

// Sleeps until the next period boundary after *next and advances it; false when the timer was
// cancelled (the executor is stopping).
asio::awaitable<bool> waitNext(asio::steady_timer& t, Steady::time_point& next, Duration period) {
  next += std::chrono::duration_cast<Steady::duration>(period);
  // A loop that fell behind (a stalled machine) starts counting again from now.
  if (next < Steady::now()) next = Steady::now();
  t.expires_at(next);
  auto [ec] = co_await t.async_wait(kNoThrow);
  co_return !ec;
}

asio::awaitable<void> probeLoop(std::shared_ptr<links::Scheduler> s) {
  // The stop signal never fires: the loop runs for the life of the process.
  co_await s->RunProbes(std::stop_token{});
}

asio::awaitable<void> rescanLoop(std::shared_ptr<links::Scheduler> s, CommonFlags c,
                                 std::function<Result<nics::Discovery>(const CommonFlags&)> discover) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  if (c.rescan <= Duration::zero()) {
    // Waits forever, never re-scanning.
    t.expires_at(Steady::time_point::max());
    co_await t.async_wait(kNoThrow);
    co_return;
  }
  Steady::time_point next = Steady::now();
  while (co_await waitNext(t, next, c.rescan)) {
    Result<nics::Discovery> d = discover(c);
    if (d) s->Update(d->usable);
  }
}

asio::awaitable<void> tickLoop(std::shared_ptr<links::Scheduler> s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  Steady::time_point next = Steady::now();
  Steady::time_point prev = next;
  while (co_await waitNext(t, next, kTickPeriod)) {
    Steady::time_point at = Steady::now();
    s->Tick(std::chrono::duration_cast<Duration>(at - prev));
    prev = at;
  }
}

asio::awaitable<void> statusLoop(std::shared_ptr<links::Scheduler> s, std::shared_ptr<dial::Balancer> b,
                                 std::shared_ptr<shaping::AppRegistry> meters, ModeFunc mode, StatusWriter write,
                                 Time since, NowFunc now, Duration period) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  Steady::time_point next = Steady::now();
  while (co_await waitNext(t, next, period)) {
    if (!mode || !write) continue;
    std::string m = mode();
    if (m.empty()) continue;
    write(StatusTick{std::move(m), since, now(), *s, *b, meters.get()});
  }
}

asio::awaitable<void> statsLoop(std::shared_ptr<links::Scheduler> s, Duration period) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  Steady::time_point next = Steady::now();
  while (co_await waitNext(t, next, period)) {
    log::Printf("--- {}\n{}", LocalClock(SystemNow()), links::formatNICs(s->Snapshot()));
  }
}

std::string flowsPage(const links::Scheduler& s) {
  std::string out = fmt::format("{:<16} {:>8} {:>8} {:>8} {:>10} {:>14} {:>14}\n", "adapter", "active", "v4", "v6",
                                "total", "bytes in", "bytes out");
  for (const links::SlotPtr& sl : s.Slots()) {
    int64_t in = 0, out6 = 0;
    for (links::Family f : {links::IPv4, links::IPv6}) {
      in += sl->bytesIn[f].load(std::memory_order_relaxed);
      out6 += sl->bytesOut[f].load(std::memory_order_relaxed);
    }
    out += fmt::format(
        "{:<16} {:>8} {:>8} {:>8} {:>10} {:>14} {:>14}\n", sl->Name, sl->active.load(std::memory_order_relaxed),
        sl->actF[links::IPv4].load(std::memory_order_relaxed), sl->actF[links::IPv6].load(std::memory_order_relaxed),
        sl->total.load(std::memory_order_relaxed), in, out6);
  }
  return out;
}

std::string slotsPage(const links::Scheduler& s, const dial::Balancer& b) {
  std::vector<links::SlotStats> stats = s.Snapshot();
  nlohmann::ordered_json j = stats;
  return fmt::format("IPv6: {}\n\n{}\n{}\n", b.V6().V6State(s), links::formatNICs(stats), j.dump(2));
}

}  // namespace

state::Status MakeStatus(const StatusTick& t) {
  state::Status st;
  st.PID = platform::ProcessID();
  st.Mode = t.mode;
  st.V6 = std::string(t.b.V6().V6State(t.s));
  st.Since = t.since;
  st.Updated = t.updated;
  st.NICs = t.s.Snapshot();
  if (t.meters != nullptr) {
    st.Apps = t.meters->Snapshot();
    st.Usage = t.meters->UsageReport();
  }
  return st;
}

Result<Engine> boot(const CommonFlags& c, Runtime& rt, ModeFunc mode, BootDeps deps) {
  if (!deps.discover) deps.discover = NicsDetailed;
  if (!deps.now) deps.now = SystemNow;
  if (!deps.probeTargets) deps.probeTargets = links::ProbeTargetsFromEnv;
  if (!deps.status) {
    deps.status = [dir = c.stateDir](const StatusTick& t) { state::Write(dir, MakeStatus(t)); };
  }
  Engine e;

  // 1. Options that matter only once the engine starts.
  if (c.mtu < 1280 || c.mtu > 65535) return Fail(Errorf("-mtu must be between 1280 and 65535, got {}", c.mtu));
  // 2. The diagnostic pages, before anything else runs, so that start-up itself can be looked at.
  if (!c.pprof.empty()) {
    auto server = startPprof(c.pprof, rt.net());
    if (!server) return Fail(server.error());
    e.pprof = *server;
  }
  // 3. The adapters.
  Result<nics::Discovery> d = deps.discover(c);
  if (!d) return Fail(d.error());
  if (d->usable.empty()) return Fail(MakeError("no usable IPv4 adapters found (try: lanecaster list)"));

  // 4. The scheduler; any fixed weight turns automatic weighting off.
  // Probe targets named wrongly stop the start: probing the built-in ones instead would send
  // traffic where whoever set them did not want it.
  links::SchedulerOptions so;
  Result<links::ProbeTargets> targets = deps.probeTargets();
  if (!targets) return Fail(targets.error());
  so.probeTargets = std::move(*targets);
  e.scheduler = std::make_shared<links::Scheduler>(std::move(so));
  e.scheduler->Update(d->usable);
  e.scheduler->SetAuto(c.autoWeight && c.weights.weights.empty());

  // 5. What will be used.
  for (const nics::Nic& n : d->usable) log::Printf("  + {}\n", describeNic(n));
  if (d->usable.size() == 1) log::Printf("  note: only one adapter found, nothing to aggregate yet\n");

  // 6. The balancer.
  dial::BalancerOptions bo;
  bo.lookups = rt.blocking().get_executor();
  e.balancer = std::make_shared<dial::Balancer>(*e.scheduler, std::move(bo));

  // 7. The IPv6 mode.
  Result<links::IPv6Mode> v6 = links::ParseV6Mode(c.ipv6);
  if (!v6) return Fail(v6.error());
  e.balancer->V6().SetV6Mode(*v6);

  // 8. The background loops.
  e.started = deps.now();
  asio::co_spawn(rt.net(), probeLoop(e.scheduler), asio::detached);
  asio::co_spawn(rt.blocking(), rescanLoop(e.scheduler, c, deps.discover), asio::detached);
  asio::co_spawn(rt.blocking(), tickLoop(e.scheduler), asio::detached);
  asio::co_spawn(rt.blocking(),
                 statusLoop(e.scheduler, e.balancer, deps.meters, std::move(mode), std::move(deps.status), e.started,
                            deps.now, deps.statusPeriod),
                 asio::detached);
  if (c.stats > Duration::zero()) asio::co_spawn(rt.blocking(), statsLoop(e.scheduler, c.stats), asio::detached);

  if (e.pprof) {
    std::weak_ptr<links::Scheduler> ws = e.scheduler;
    std::weak_ptr<dial::Balancer> wb = e.balancer;
    e.pprof->Handle("slots", "the adapters as the engine sees them (the statistics block and the status rows)",
                    [ws, wb] {
                      auto s = ws.lock();
                      auto b = wb.lock();
                      return s && b ? slotsPage(*s, *b) : std::string("the engine has stopped\n");
                    });
    e.pprof->Handle("flows", "open connections and bytes per adapter", [ws] {
      auto s = ws.lock();
      return s ? flowsPage(*s) : std::string("the engine has stopped\n");
    });
    if (deps.meters) {
      std::weak_ptr<shaping::AppRegistry> wm = deps.meters;
      e.pprof->Handle("meters", "per-program meters: rates, totals and open flows per adapter", [wm] {
        auto m = wm.lock();
        if (!m) return std::string("the engine has stopped\n");
        nlohmann::ordered_json j = m->Snapshot();
        return j.dump(2) + "\n";
      });
    }
  }
  return e;
}

}  // namespace lc::app
