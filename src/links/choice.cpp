// Adapter choice.
//
// The balanced choice sorts the candidates into three tiers (up, still checking, down or cooling)
// and uses the first tier that has any. Within it every slot scores (load + 1) / weight, and the
// strictly lowest score wins. The slots are visited from a uniformly random start, wrapping around,
// so equal scores are decided at random and no adapter is favoured by its place in the table. With
// weights 3 and 1 new flows go to the heavier slot until it holds about three times as many.
//
// The load is the number of held connections of the family; in automatic mode a tracked connection
// that has moved no data for 2 seconds does not count, so long-lived idle connections do not push
// new flows away from a fast adapter.

#include "links/scheduler.h"

#include "base/text.h"

namespace lc::links {

namespace {

constexpr int8_t kNotCandidate = -1;
constexpr int64_t kUnmeasuredLatency = 1000000000;  // 1 s in ns

}  // namespace

SlotPtr Scheduler::take(const SlotPtr& sl, Family f) {
  sl->active.fetch_add(1, std::memory_order_relaxed);
  sl->actF[f].fetch_add(1, std::memory_order_relaxed);
  sl->total.fetch_add(1, std::memory_order_relaxed);
  return sl;
}

double Scheduler::load(const Slot& sl, Family f) const {
  int64_t held = sl.actF[f].load(std::memory_order_relaxed);
  if (!autoWeights) return static_cast<double>(held);
  auto tracked = static_cast<int64_t>(sl.g.flows[f].size());
  auto busy = static_cast<int64_t>(sl.g.flows[f].size() - sl.g.idleFlows[f]);
  return static_cast<double>(std::max<int64_t>(0, held - tracked) + busy);
}

bool Scheduler::HasOther(Family f, const KeySet& exclude, const SlotFilter* filter) const {
  SteadyTime now = now_();
  std::lock_guard lock(mu);
  for (const SlotPtr& p : slots) {
    const Slot& sl = *p;
    if (!sl.g.present || !sl.g.hasAddr(f) || exclude.contains(sl.key)) continue;
    if (filter ? allows(*filter, sl, f, now) : sl.g.kind == nics::Kind::Internet) return true;
  }
  return false;
}

SlotPtr Scheduler::acquire(Family f, const KeySet& exclude, const SlotFilter* filter) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  SteadyTime now = now_();
  std::lock_guard lock(mu);

  tierOf.assign(slots.size(), kNotCandidate);
  int8_t best = 4;
  for (size_t i = 0; i < slots.size(); i++) {
    const Slot& sl = *slots[i];
    if (!sl.g.present || !sl.g.hasAddr(f) || exclude.contains(sl.key)) continue;
    if (filter ? !allows(*filter, sl, f, now) : sl.g.kind != nics::Kind::Internet) continue;
    int8_t tier = (sl.g.cooling(f, now) || sl.g.state[f] == LinkState::NoInternet) ? 3
                  : sl.g.state[f] == LinkState::Up                                 ? 1
                                                                                   : 2;
    tierOf[i] = tier;
    best = std::min(best, tier);
  }
  if (best == 4) return nullptr;

  size_t n = 0;
  for (int8_t t : tierOf) n += t == best ? 1 : 0;
  size_t start = std::uniform_int_distribution<size_t>(0, n - 1)(rng);

  // Visiting from start means position k in the tier is visited (k - start) mod n-th; the winner
  // is the lowest score, and among equal scores the one visited first.
  const SlotPtr* winner = nullptr;
  double winScore = 0;
  size_t winRank = 0;
  size_t k = 0;
  for (size_t i = 0; i < slots.size(); i++) {
    if (tierOf[i] != best) continue;
    size_t rank = (k + n - start) % n;
    k++;
    double score = (load(*slots[i], f) + 1) / slots[i]->g.weight[f];
    if (winner == nullptr || score < winScore || (score == winScore && rank < winRank)) {
      winner = &slots[i];
      winScore = score;
      winRank = rank;
    }
  }
  return take(*winner, f);
}

SlotPtr Scheduler::acquireFastest(Family f, const KeySet& exclude, const SlotFilter* filter) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  SteadyTime now = now_();
  std::lock_guard lock(mu);
  const SlotPtr* winner = nullptr;
  int64_t winLatency = 0, winHeld = 0;
  for (const SlotPtr& p : slots) {
    const Slot& sl = *p;
    if (!sl.g.present || !sl.g.hasAddr(f) || exclude.contains(sl.key)) continue;
    if (filter && !allows(*filter, sl, f, now)) continue;
    int64_t latency = sl.rtt[f].load(std::memory_order_relaxed);
    if (latency <= 0) latency = kUnmeasuredLatency;
    int64_t held = sl.actF[f].load(std::memory_order_relaxed);
    if (winner == nullptr || latency < winLatency || (latency == winLatency && held < winHeld)) {
      winner = &p;
      winLatency = latency;
      winHeld = held;
    }
  }
  return winner != nullptr ? take(*winner, f) : nullptr;
}

std::expected<SlotPtr, UnavailableError> Scheduler::AcquireNamed(Family f, std::string_view name) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  SteadyTime now = now_();
  std::lock_guard lock(mu);
  auto unavailable = [&](std::string why) {
    return std::unexpected(UnavailableError{std::string(name), std::move(why)});
  };
  for (const SlotPtr& p : slots) {
    const Slot& sl = *p;
    if (!sl.g.present || !EqualFold(sl.Name, name)) continue;
    if (!sl.g.hasAddr(f)) return unavailable(f == IPv4 ? "no IPv4 address" : "no IPv6 address");
    if (sl.g.state[f] == LinkState::NoInternet) return unavailable("no internet");
    if (sl.g.cooling(f, now)) return unavailable("link error, retrying shortly");
    return take(p, f);
  }
  return unavailable("not connected");
}

std::string Scheduler::AutoDefault() const {
  SteadyTime now = now_();
  std::vector<nics::Candidate> candidates;
  {
    std::lock_guard lock(mu);
    candidates.reserve(slots.size());
    for (const SlotPtr& p : slots) {
      const Slot& sl = *p;
      bool up =
          sl.g.present && sl.g.hasAddr(IPv4) && !sl.g.cooling(IPv4, now) && sl.g.state[IPv4] != LinkState::NoInternet;
      candidates.push_back(nics::Candidate{.Name = sl.Name, .Conn = sl.g.conn, .Kind = sl.g.kind, .Up = up});
    }
  }
  return nics::PreferredDefault(candidates);
}

bool Scheduler::V6Usable() const {
  std::lock_guard lock(mu);
  for (const SlotPtr& sl : slots) {
    if (sl->g.balanced(IPv6) && sl->g.state[IPv6] != LinkState::NoInternet) return true;
  }
  return false;
}

bool Scheduler::V6CoversAll() const {
  std::lock_guard lock(mu);
  auto usable = [](const Slot& sl, Family f) { return sl.g.hasAddr(f) && sl.g.state[f] != LinkState::NoInternet; };
  bool any6 = false;
  for (const SlotPtr& p : slots) {
    const Slot& sl = *p;
    if (!sl.g.present || sl.g.kind != nics::Kind::Internet) continue;
    bool v4 = usable(sl, IPv4), v6 = usable(sl, IPv6);
    if (v4 && !v6) return false;
    any6 = any6 || v6;
  }
  return any6;
}

bool Scheduler::allows(const SlotFilter& filter, const Slot& sl, Family f, SteadyTime now) {
  if (sl.g.state[f] == LinkState::NoInternet || sl.g.cooling(f, now)) return false;
  if (filter.pool.empty()) return sl.g.kind == nics::Kind::Internet;
  for (const std::string& n : filter.pool) {
    if (EqualFold(sl.Name, n)) return true;
  }
  return false;
}

}  // namespace lc::links
