#include "tun/nat.h"

#include <string_view>

namespace lc::tun {

namespace {

size_t hashIP(const net::IP& ip) {
  const std::string_view bytes(reinterpret_cast<const char*>(ip.bytes.data()), ip.family == net::IPv4 ? 4 : 16);
  return std::hash<std::string_view>{}(bytes) ^ size_t(ip.family);
}

constexpr size_t portsPerAddress = 65536 - FirstMappedPort;

}  // namespace

size_t EndpointHash::operator()(const Endpoint& e) const noexcept { return hashIP(e.ip) * 31 + e.port; }

size_t FourTupleHash::operator()(const FourTuple& t) const noexcept {
  EndpointHash h;
  return h(t.app) * 1000003 ^ h(t.dest);
}

NatTable::NatTable(Endpoint listener, std::vector<net::IP> spares, size_t maxPending)
    : listener_(std::move(listener)), spares_(std::move(spares)), maxPending_(maxPending) {}

std::optional<Endpoint> NatTable::allocate() {
  const size_t space = spares_.size() * portsPerAddress;
  for (size_t tries = 0; tries < space; tries++) {
    const size_t i = cursor_;
    cursor_ = (cursor_ + 1) % space;
    Endpoint m{spares_[i / portsPerAddress], uint16_t(FirstMappedPort + i % portsPerAddress)};
    if (!byMapped_.contains(m)) return m;
  }
  return std::nullopt;
}

void NatTable::end(Entry& e, Clock::time_point now) {
  if (e.ended) return;
  e.ended = true;
  e.last = now;
  if (!e.accepted) pending_--;
}

std::optional<Endpoint> NatTable::Outbound(const FourTuple& t, bool syn, uint32_t seq, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byTuple_.find(t);
  if (it != byTuple_.end()) {
    Entry& e = *it->second;
    if (!syn || e.synSeq == seq) {
      if (!e.ended) e.last = now;
      return e.mapped;
    }
    // The program opened a new connection on the same four-tuple: the old one is over.
    end(e, now);
    byTuple_.erase(it);
  }
  if (!syn || pending_ >= maxPending_) return std::nullopt;
  std::optional<Endpoint> m = allocate();
  if (!m) return std::nullopt;
  auto e = std::make_shared<Entry>(Entry{t, *m, seq, now, false, false});
  byTuple_.emplace(t, e);
  byMapped_.emplace(*m, std::move(e));
  pending_++;
  return m;
}

std::optional<FourTuple> NatTable::Inbound(const Endpoint& m, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byMapped_.find(m);
  if (it == byMapped_.end()) return std::nullopt;
  if (!it->second->ended) it->second->last = now;
  return it->second->orig;
}

std::optional<FourTuple> NatTable::Accepted(const Endpoint& m) {
  std::lock_guard lock(mu_);
  auto it = byMapped_.find(m);
  if (it == byMapped_.end()) return std::nullopt;
  Entry& e = *it->second;
  if (!e.accepted && !e.ended) pending_--;
  e.accepted = true;
  return e.orig;
}

void NatTable::Released(const Endpoint& m, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byMapped_.find(m);
  if (it != byMapped_.end()) end(*it->second, now);
}

void NatTable::Sweep(Clock::time_point now, Clock::duration linger) {
  std::lock_guard lock(mu_);
  for (auto it = byMapped_.begin(); it != byMapped_.end();) {
    Entry& e = *it->second;
    // A connection never accepted (the SYN went nowhere, or the listener dropped it) ends too.
    if (!e.ended && !e.accepted && now - e.last > linger) end(e, now);
    if (e.ended && now - e.last > linger) {
      auto t = byTuple_.find(e.orig);
      if (t != byTuple_.end() && t->second == it->second) byTuple_.erase(t);
      it = byMapped_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t NatTable::Size() const {
  std::lock_guard lock(mu_);
  return byMapped_.size();
}

size_t NatTable::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace lc::tun
