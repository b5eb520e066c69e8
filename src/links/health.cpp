// Link health: which probes are due, and the one-second tick.
//
// The tick turns byte counters into rates and keeps a capacity estimate (peak) per slot and family.
// A family counts as busy in a tick when it moved at least 50 kB/s and at least 5 % of its estimate;
// only busy ticks move the estimate, quickly up (time constant 2 s) and slowly down (30 s). A quiet
// adapter's estimate creeps up by at most 3 % per tick towards half of the best adapter's, so an
// adapter that was once slow gets another chance. In automatic mode each balanced slot's weight is
// its estimate over the best one (at least 0.05), once every balanced slot has an estimate of 50
// kB/s or more; until then, and with a single adapter, all weigh 1.

#include <cmath>

#include "links/scheduler.h"

namespace lc::links {

namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::vector<ProbeJob> Scheduler::probeDue() {
  SteadyTime now = now_();
  std::lock_guard lock(mu);
  std::vector<ProbeJob> jobs;
  for (const SlotPtr& p : slots) {
    Slot& sl = *p;
    if (!sl.g.present) continue;
    if (sl.g.kind != nics::Kind::Internet) {
      // Local-network and VPN adapters are used only by name and never probed.
      for (Family f : {IPv4, IPv6}) {
        if (sl.g.hasAddr(f)) sl.g.state[f] = LinkState::Up;
      }
      continue;
    }
    for (Family f : {IPv4, IPv6}) {
      if (!sl.g.hasAddr(f) || sl.probing[f].load(std::memory_order_acquire)) continue;
      Duration interval = sl.g.state[f] == LinkState::Up           ? ReprobeUp
                          : sl.g.state[f] == LinkState::NoInternet ? ReprobeDown
                                                                   : Duration{0};
      if (!IsZero(sl.g.lastProbe[f]) && now - sl.g.lastProbe[f] < interval) continue;
      sl.g.lastProbe[f] = now;
      sl.probing[f].store(true, std::memory_order_release);
      jobs.push_back(ProbeJob{p, f});
    }
  }
  return jobs;
}

void Scheduler::Tick(Duration e) {
  if (e < Duration(1)) return;

  std::vector<SlotPtr> copied = Slots();
  // The OS counters are read without the lock, so choices are never held up by them.
  std::vector<std::optional<nics::OctetCounts>> octets;
  octets.reserve(copied.size());
  for (const SlotPtr& sl : copied) octets.push_back(octets_(sl->Index));

  std::lock_guard lock(mu);
  const double s = seconds(e);

  for (size_t i = 0; i < copied.size(); i++) {
    Slot& sl = *copied[i];
    const std::optional<nics::OctetCounts>& c = octets[i];
    if (!sl.g.present || !c) {
      sl.g.linkRateIn = sl.g.linkRateOut = 0;
      sl.g.linkPrimed = false;
      continue;
    }
    // A counter that went backwards (the interface was reset) keeps the previous rates this once.
    if (sl.g.linkPrimed && c->in >= sl.g.linkIn && c->out >= sl.g.linkOut) {
      sl.g.linkRateIn = static_cast<double>(c->in - sl.g.linkIn) / s;
      sl.g.linkRateOut = static_cast<double>(c->out - sl.g.linkOut) / s;
    }
    sl.g.linkIn = c->in;
    sl.g.linkOut = c->out;
    sl.g.linkPrimed = true;
  }

  std::vector<bool> quiet(slots.size());
  for (Family f : {IPv4, IPv6}) {
    size_t n = 0;
    double best = 0;
    for (size_t i = 0; i < slots.size(); i++) {
      Slot& sl = *slots[i];

      size_t idle = 0;
      for (const FlowPtr& a : sl.g.flows[f]) {
        int64_t b = a->bytes.load(std::memory_order_relaxed);
        a->idle = b == a->last ? a->idle + e : Duration{0};
        a->last = b;
        if (a->idle >= IdleAfter) idle++;
      }
      sl.g.idleFlows[f] = idle;

      int64_t in = sl.bytesIn[f].load(std::memory_order_relaxed);
      int64_t out = sl.bytesOut[f].load(std::memory_order_relaxed);
      sl.g.rateIn[f] = static_cast<double>(in - sl.g.lastIn[f]) / s;
      sl.g.rateOut[f] = static_cast<double>(out - sl.g.lastOut[f]) / s;
      sl.g.lastIn[f] = in;
      sl.g.lastOut[f] = out;

      double r = sl.g.rateIn[f] + sl.g.rateOut[f];
      double& peak = sl.g.peak[f];
      quiet[i] = !(r >= BusyRate && r >= BusyShare * peak);
      if (!quiet[i]) {
        if (peak == 0) {
          peak = r;
        } else {
          double tau = r < peak ? FallSeconds : RiseSeconds;
          peak += (1 - std::exp(-s / tau)) * (r - peak);
        }
      }

      if (sl.g.balanced(f)) {
        n++;
        best = std::max(best, peak);
      }
    }

    bool allMeasured = true;
    for (size_t i = 0; i < slots.size(); i++) {
      Slot& sl = *slots[i];
      if (!sl.g.balanced(f)) continue;
      double& peak = sl.g.peak[f];
      if (quiet[i] && peak > 0) peak = std::min(QuietDrift * peak, std::max(peak, QuietCeiling * best));
      allMeasured = allMeasured && peak >= BusyRate;
    }

    if (!autoWeights) continue;
    for (const SlotPtr& sl : slots) {
      if (!sl->g.balanced(f)) continue;
      sl->g.weight[f] = n > 1 && allMeasured ? std::max(MinAutoWeight, sl->g.peak[f] / best) : 1.0;
    }
  }
}

}  // namespace lc::links
