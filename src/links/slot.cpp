#include "links/slot.h"

#include <algorithm>

#include "base/error.h"

namespace lc::links {

std::string_view LinkStateString(LinkState s) {
  switch (s) {
    case LinkState::Checking:
      return "checking";
    case LinkState::Up:
      return "up";
    case LinkState::NoInternet:
      return "no internet";
  }
  return "checking";
}

std::unique_ptr<Bucket> newBucket(double rate, SteadyTime now) {
  auto b = std::make_unique<Bucket>();
  b->rate = rate;
  b->burst = std::max(16384.0, 0.05 * rate);
  b->tokens = b->burst;
  b->last = now;
  return b;
}

int64_t PacingStep(double rate) { return static_cast<int64_t>(std::clamp(0.005 * rate, 16384.0, 1048576.0)); }

Slot::Slot(std::string name, int index) : Name(name), key(std::move(name)), Index(index) {
  addr.store(std::make_shared<const SlotAddr>());
}

std::optional<asio::ip::address> Slot::ip(Family f) const {
  LC_ASSERT(f == IPv4 || f == IPv6);
  std::shared_ptr<const SlotAddr> a = addr.load();
  if (f == IPv4) {
    if (a->ip4) return asio::ip::address(*a->ip4);
  } else if (a->ip6) {
    return asio::ip::address(*a->ip6);
  }
  return std::nullopt;
}

void Slot::setLimit(double down, double up, SteadyTime now) {
  if (!(down > 0) && !(up > 0)) {
    limit.store(nullptr);
    return;
  }
  auto pair = std::make_shared<LimitPair>();
  pair->speed = Speed{down, up};
  if (down > 0) {
    double r = down * BytesPerMbit;
    pair->in = newBucket(r, now);
    pair->chunkIn = PacingStep(r);
  }
  if (up > 0) {
    double r = up * BytesPerMbit;
    pair->out = newBucket(r, now);
    pair->chunkOut = PacingStep(r);
  }
  limit.store(std::move(pair));
}

void Slot::noteRTT(Family f, int64_t sample) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  int64_t old = rtt[f].load(std::memory_order_relaxed);
  rtt[f].store(old <= 0 ? sample : (3 * old + sample) / 4, std::memory_order_relaxed);
}

bool SlotGuarded::balanced(Family f) const { return present && kind == nics::Kind::Internet && hasAddr(f); }

}  // namespace lc::links
