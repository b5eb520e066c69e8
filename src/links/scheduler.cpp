#include "links/scheduler.h"

#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include "base/text.h"
#include "base/value_text.h"

namespace lc::links {

namespace {

SlotAddr normAddr(const nics::Nic& n) {
  SlotAddr a;
  a.ip4 = n.IP;
  if (n.IP6 && !n.IP6->is_v4_mapped()) a.ip6 = n.IP6;
  return a;
}

uint64_t systemSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// The cap for a slot's name; zero when the table has none.
Speed capOrNone(const SpeedTable& table, std::string_view name) {
  const Speed* cap = CapFor(table, name);
  return cap ? *cap : Speed{};
}

}  // namespace

const Speed* CapFor(const SpeedTable& table, std::string_view name) {
  for (const auto& [n, speed] : table) {
    if (EqualFold(n, name)) return &speed;
  }
  return nullptr;
}

std::string UnavailableError::Message() const { return "adapter " + Quote(Adapter) + " unavailable: " + Why; }

Scheduler::Scheduler(SchedulerOptions opts)
    : now_(opts.now ? std::move(opts.now) : SteadyFunc(SteadyNow)),
      octets_(opts.octets ? std::move(opts.octets) : OctetsFunc(nics::Octets)),
      targets_(std::move(opts.probeTargets)),
      rng(opts.seed ? *opts.seed : systemSeed()) {}

void Scheduler::Update(const std::vector<nics::Nic>& nics) {
  // Buckets run on the pacing clock, not on the scheduler's (see PacingNow).
  SteadyTime now = PacingNow();
  std::lock_guard lock(mu);
  for (const SlotPtr& sl : slots) sl->g.present = false;

  for (const nics::Nic& n : nics) {
    SlotAddr want = normAddr(n);
    SlotPtr found;
    for (const SlotPtr& sl : slots) {
      if (sl->key == n.Name) {
        found = sl;
        break;
      }
    }
    if (found) {
      Slot& sl = *found;
      sl.g.present = true;
      sl.g.kind = n.Kind;
      sl.g.conn = n.Conn;
      if (!autoWeights) sl.g.weight = {n.Weight, n.Weight};
      std::shared_ptr<const SlotAddr> cur = sl.addr.load();
      bool changed[2] = {cur->ip4 != want.ip4, cur->ip6 != want.ip6};
      // A new interface behind the same name: both families are checked afresh, and its octet
      // counters are not the old interface's.
      if (sl.Index.load() != n.Index) {
        sl.Index.store(n.Index);
        changed[IPv4] = changed[IPv6] = true;
        sl.g.linkPrimed = false;
      }
      for (Family f : {IPv4, IPv6}) {
        if (!changed[f]) continue;
        sl.g.state[f] = LinkState::Checking;
        sl.g.lastProbe[f] = SteadyTime{};
        sl.g.downUntil[f] = SteadyTime{};
        sl.g.peak[f] = 0;
        if (autoWeights) sl.g.weight[f] = 1;
      }
      if (changed[IPv4] || changed[IPv6]) {
        sl.addr.store(std::make_shared<const SlotAddr>(want));
        sl.g.hasIP = {want.ip4.has_value(), want.ip6.has_value()};
      }
      continue;
    }

    auto sl = std::make_shared<Slot>(n.Name, n.Index);
    sl->g.kind = n.Kind;
    sl->g.conn = n.Conn;
    sl->g.weight = {n.Weight, n.Weight};
    sl->g.present = true;
    sl->addr.store(std::make_shared<const SlotAddr>(want));
    sl->g.hasIP = {want.ip4.has_value(), want.ip6.has_value()};
    Speed cap = capOrNone(limits, sl->Name);
    sl->setLimit(cap.Down, cap.Up, now);
    slots.push_back(std::move(sl));
  }

  // A slot that vanished while connections still use it stays until a later update finds it idle.
  std::erase_if(slots,
                [](const SlotPtr& sl) { return !sl->g.present && sl->active.load(std::memory_order_relaxed) <= 0; });
}

void Scheduler::SetLimits(const SpeedTable& table) {
  SpeedTable kept;
  for (const auto& [name, speed] : table) {
    if (!name.empty() && Limits(speed)) kept.emplace(name, speed);
  }
  SteadyTime now = PacingNow();
  std::lock_guard lock(mu);
  limits = std::move(kept);
  for (const SlotPtr& sl : slots) {
    Speed cap = capOrNone(limits, sl->Name);
    sl->setLimit(cap.Down, cap.Up, now);
  }
}

void Scheduler::SetAuto(bool on) {
  std::lock_guard lock(mu);
  autoWeights = on;
}

bool Scheduler::Auto() const {
  std::lock_guard lock(mu);
  return autoWeights;
}

void Scheduler::SetState(Slot& sl, Family f, bool reachable) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  std::lock_guard lock(mu);
  if (reachable) {
    sl.g.state[f] = LinkState::Up;
    sl.g.downUntil[f] = SteadyTime{};
  } else {
    sl.g.state[f] = LinkState::NoInternet;
  }
}

void Scheduler::Fail(Slot& sl, Family f, Duration cooldown) {
  coolDown(sl, f, cooldown);
  sl.failed.fetch_add(1, std::memory_order_relaxed);
}

void Scheduler::coolDown(Slot& sl, Family f, Duration cooldown) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  SteadyTime until = now_() + cooldown;
  std::lock_guard lock(mu);
  sl.g.downUntil[f] = until;
}

void Scheduler::Suspect(const SlotPtr& sl, Family f, Duration cooldown, const asio::any_io_executor& ex) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  // The attempt failed on this adapter whatever the probe finds.
  sl->failed.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu);
    if (!sl->g.present || sl->g.kind != nics::Kind::Internet || !sl->g.hasAddr(f)) return;
    sl->g.suspect[f] = cooldown;
    // A probe that runs already settles it.
    if (sl->probing[f].load(std::memory_order_acquire)) return;
    sl->g.lastProbe[f] = now_();
    sl->probing[f].store(true, std::memory_order_release);
  }
  asio::co_spawn(asio::make_strand(ex), runProbe(ProbeJob{sl, f}), asio::detached);
}

FlowPtr Scheduler::track(Slot& sl, Family f) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  auto activity = std::make_shared<FlowActivity>();
  std::lock_guard lock(mu);
  sl.g.flows[f].insert(activity);
  return activity;
}

void Scheduler::untrack(Slot& sl, Family f, const FlowPtr& activity) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  if (!activity) return;
  std::lock_guard lock(mu);
  if (sl.g.flows[f].erase(activity) > 0 && activity->idle >= IdleAfter && sl.g.idleFlows[f] > 0) {
    sl.g.idleFlows[f]--;
  }
}

void Scheduler::ReleaseFor(Slot& sl, Family f) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  sl.active.fetch_sub(1, std::memory_order_relaxed);
  sl.actF[f].fetch_sub(1, std::memory_order_relaxed);
}

std::vector<SlotStats> Scheduler::Snapshot() const {
  std::lock_guard lock(mu);
  std::vector<SlotStats> out;
  out.reserve(slots.size());
  for (const SlotPtr& p : slots) {
    const Slot& sl = *p;
    std::shared_ptr<const SlotAddr> a = sl.addr.load();
    std::shared_ptr<const LimitPair> cap = sl.limit.load();
    SlotStats s;
    s.Name = sl.Name;
    s.Latency = static_cast<double>(sl.rtt[IPv4].load(std::memory_order_relaxed)) / 1e6;
    s.Kind = nics::KindString(sl.g.kind);
    s.Conn = nics::ConnString(sl.g.conn);
    s.IP = a->ip4 ? a->ip4->to_string() : "";
    s.IP6 = a->ip6 ? a->ip6->to_string() : "";
    s.State = a->ip4 ? LinkStateString(sl.g.state[IPv4]) : "-";
    s.State6 = a->ip6 ? LinkStateString(sl.g.state[IPv6]) : "-";
    s.Weight = sl.g.weight[IPv4];
    s.Weight6 = sl.g.weight[IPv6];
    s.Present = sl.g.present;
    s.Active = sl.active.load(std::memory_order_relaxed);
    s.Total = sl.total.load(std::memory_order_relaxed);
    s.Failed = sl.failed.load(std::memory_order_relaxed);
    for (Family f : {IPv4, IPv6}) {
      s.BytesIn += sl.bytesIn[f].load(std::memory_order_relaxed);
      s.BytesOut += sl.bytesOut[f].load(std::memory_order_relaxed);
      s.RateIn += sl.g.rateIn[f];
      s.RateOut += sl.g.rateOut[f];
    }
    s.LinkIn = sl.g.linkRateIn;
    s.LinkOut = sl.g.linkRateOut;
    s.Peak = sl.g.peak[IPv4];
    s.Peak6 = sl.g.peak[IPv6];
    if (cap) s.Limit = cap->speed;
    out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, nics::OctetCounts> Scheduler::LinkTotals() const {
  std::lock_guard lock(mu);
  std::map<std::string, nics::OctetCounts> out;
  for (const SlotPtr& sl : slots) {
    if (sl->g.present && sl->g.linkPrimed) out[sl->Name] = nics::OctetCounts{sl->g.linkIn, sl->g.linkOut};
  }
  return out;
}

std::vector<SlotPtr> Scheduler::Slots() const {
  std::lock_guard lock(mu);
  return slots;
}

SlotGuarded Scheduler::Inspect(const Slot& sl) const {
  std::lock_guard lock(mu);
  return sl.g;
}

}  // namespace lc::links
