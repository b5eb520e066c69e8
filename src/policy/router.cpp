#include "policy/router.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/saturate.h"
#include "net/coro.h"
#include "net/endpoint.h"

namespace lc::policy {

namespace {

// The file name of an executable path; both separators count, whichever system wrote the path.
std::string_view fileName(std::string_view exe) {
  size_t cut = exe.find_last_of("/\\");
  return cut == std::string_view::npos ? exe : exe.substr(cut + 1);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Router>> Router::Open(RouterOptions opts) {
  LC_ASSERT(opts.meters && opts.lookup);
  Result<Loaded> l = load(opts.path);
  if (!l) return Fail(l.error());
  auto set = std::make_shared<const Set>(std::move(l->set));
  std::optional<asio::any_io_executor> ex = opts.executor;
  std::shared_ptr<Router> r(new Router(std::move(opts), set, std::move(l->text)));
  r->log(fmt::format("per-app routing: {} rule(s) from {}\n", set->Len(), r->path_));
  if (ex) {
    asio::co_spawn(*ex, loop(r, WatchEvery, &Router::Watch), asio::detached);
    asio::co_spawn(*ex, loop(r, MaintainEvery, &Router::Maintain), asio::detached);
  }
  return r;
}

Router::Router(RouterOptions opts, std::shared_ptr<const Set> set, std::optional<std::string> text)
    : path_(std::move(opts.path)),
      logf_(std::move(opts.logf)),
      meters_(std::move(opts.meters)),
      lookup_(std::move(opts.lookup)),
      now_(opts.now ? std::move(opts.now) : SteadyFunc(SteadyNow)),
      set_(std::move(set)),
      seen_(std::move(text)) {}

asio::awaitable<void> Router::loop(std::weak_ptr<Router> self, Duration period, void (Router::*step)()) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    // A ticker skips the ticks it missed rather than firing them back to back.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + period;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(net::kNoThrow);
    if (ec) co_return;
    std::shared_ptr<Router> r = self.lock();
    if (!r) co_return;
    ((*r).*step)();
  }
}

void Router::log(std::string_view line) const {
  if (logf_) {
    logf_(line);
  } else {
    log::Write(line);
  }
}

dial::Route Router::Route(const dial::Flow& flow) {
  return RouteFor(flow, lookup_(flow.Network == dial::Network::TCP, net::Unmap(flow.SrcIP), flow.SrcPort));
}

dial::Route Router::RouteFor(const dial::Flow& flow, const std::optional<procmap::Proc>& proc) {
  if (!proc) return dial::Route{.Meter = meters_->For("")};
  shaping::AppMeterPtr meter = meters_->For(proc->Exe);
  std::shared_ptr<const Set> set = set_.load();
  std::optional<size_t> i = set->MatchIndex(proc->Exe);
  if (!i) {
    clear(*meter);
    return dial::Route{.Meter = meter};
  }
  const bool over = apply(*set, *i, *meter);
  const Rule& rule = set->At(*i);

  dial::Route r{.Meter = meter};
  if (!rule.Balance.empty()) {
    r.Pool = rule.Balance;
  } else if (rule.Adapter != "merge") {
    std::string def = set->Default;
    if (def.empty() && std::any_of(rule.Failover.begin(), rule.Failover.end(), IsDefaultWord)) {
      AutoFunc autoFn;
      {
        std::lock_guard lock(mu_);
        autoFn = auto_;
      }
      if (autoFn) def = autoFn();
    }
    r.Adapter = rule.Adapter;
    r.Failover = ResolveFailover(rule.Failover, rule.Adapter, def);
  }
  r.OnDown = rule.OnDown == "merge" ? dial::OnDown::Merge : dial::OnDown::Refuse;
  r.Fastest = rule.Fastest;
  if (!rule.DNS.empty()) r.DNS = rule.DNSAddrs();
  if (over) r.Deny = std::string(shaping::DataCapMessage);

  if (r.Adapter.empty() && r.Pool.empty()) {
    // A merge rule: the balancer spreads the flow as it would without a rule, unless the rule asks
    // for more. Such flows are not logged.
    if (r.Fastest || !r.DNS.empty() || !r.Deny.empty()) return r;
    return dial::Route{.Meter = meter};
  }
  logRoute(*proc, flow, rule);
  return r;
}

bool Router::apply(const Set& set, size_t i, shaping::AppMeter& m) const {
  const Rule& rule = set.At(i);
  m.SetLimits(rule.LimitDown * links::BytesPerMbit, rule.LimitUp * links::BytesPerMbit);
  m.SetAdapterLimits(rule.AdapterLimits);
  bool over = false;
  if (rule.CapGB > 0) {
    std::shared_ptr<const CapState> caps = caps_.load();
    // Flags computed for another set number other rules; they wait for the next pass.
    if (caps && caps->set.get() == &set && i < caps->over.size()) over = caps->over[i];
  }
  m.SetDenied(over);
  return over;
}

void Router::clear(shaping::AppMeter& m) {
  m.SetLimits(0, 0);
  m.SetAdapterLimits({});
  m.SetDenied(false);
}

void Router::refreshCaps() {
  std::shared_ptr<const Set> set = set_.load();
  std::vector<bool> over(set->Len(), false);
  bool any = false;
  for (const Rule& r : set->Rules()) any = any || (!r.Disabled && r.CapGB > 0);
  if (any) {
    std::vector<int64_t> used(set->Len(), 0);
    usage::Report report = meters_->UsageReport();
    for (const usage::AppUsage& app : report.Apps) {
      std::optional<size_t> i = set->MatchIndex(app.Exe);
      if (!i) continue;
      const usage::Bytes& b = set->At(*i).CapPer == "day" ? app.Today : app.Month;
      used[*i] = AddSat(used[*i], b.Total());
    }
    for (size_t i = 0; i < set->Len(); i++) {
      const Rule& r = set->At(i);
      if (r.Disabled || !(r.CapGB > 0)) continue;
      over[i] = r.CapGB * static_cast<double>(BytesPerGB) <= static_cast<double>(used[i]);
    }
  }
  caps_.store(std::make_shared<const CapState>(CapState{std::move(set), std::move(over)}));
}

void Router::syncMeters() {
  std::shared_ptr<const Set> set = set_.load();
  syncAdapterLimits(*set);
  meters_->Each([&](shaping::AppMeter& m) {
    if (std::optional<size_t> i = set->MatchIndex(m.Exe)) {
      (void)apply(*set, *i, m);
    } else {
      clear(m);
    }
  });
}

void Router::syncAdapterLimits(const Set& set) {
  LimitsFunc fn;
  {
    std::lock_guard lock(mu_);
    if (set.AdapterLimits == sent_) return;
    sent_ = set.AdapterLimits;
    fn = limitsFn_;
  }
  if (fn) fn(set.AdapterLimits);
}

void Router::OnAdapterLimits(LimitsFunc fn) {
  {
    std::lock_guard lock(mu_);
    limitsFn_ = std::move(fn);
    sent_.clear();
  }
  syncAdapterLimits(*set_.load());
}

void Router::SetAuto(AutoFunc fn) {
  std::lock_guard lock(mu_);
  auto_ = std::move(fn);
}

void Router::Maintain() {
  refreshCaps();
  syncMeters();
}

void Router::Watch() {
  std::lock_guard lock(watchMu_);
  // A file that cannot be read now (missing while an editor replaces it) changes nothing.
  Result<std::string> text = ReadFileLimited(PathFromUtf8(path_), MaxFileBytes);
  if (!text || (seen_ && *text == *seen_)) return;
  seen_ = *text;
  Result<Set> set = parse(path_, *text);
  if (!set) {
    log(fmt::format("rules NOT applied, keeping the previous ones: {}\n", set.error().message));
    return;
  }
  const size_t n = set->Len();
  set_.store(std::make_shared<const Set>(std::move(*set)));
  refreshCaps();
  syncMeters();
  log(fmt::format("rules reloaded: {} rule(s)\n", n));
}

void Router::logRoute(const procmap::Proc& proc, const dial::Flow& flow, const Rule& rule) {
  const std::string where =
      rule.Balance.empty() ? rule.Adapter : fmt::format("balanced over {}", joined(rule.Balance, " + "));
  std::string key = proc.Exe + "|" + where;
  const SteadyTime now = now_();
  {
    std::lock_guard lock(mu_);
    auto it = lastLog_.find(key);
    if (it != lastLog_.end() && now - it->second < RouteLogEvery) return;
    lastLog_.insert_or_assign(std::move(key), now);
  }
  log(fmt::format("route {} {} (pid {}) -> {}  [{}]\n", flow.Network == dial::Network::TCP ? "tcp" : "udp",
                  fileName(proc.Exe), proc.PID, where,
                  net::EndpointText(net::ToAddress(net::Unmap(flow.DstIP)), flow.DstPort)));
}

}  // namespace lc::policy
