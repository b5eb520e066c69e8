#include "tun/nat.h"

#include <string_view>

#include "tun/packet.h"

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

NatTable::NatTable(std::vector<net::IP> spares, size_t maxPending)
    : spares_(std::move(spares)), maxPending_(std::max<size_t>(maxPending, 1)) {}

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

void NatTable::end(const NatEntryPtr& e, Clock::time_point now, std::vector<NatEnded>* ended) {
  if (e->state == NatState::Ended) return;
  if (pending(*e)) {
    pending_--;
    auto q = bySource_.find(Endpoint{e->orig.app.ip, 0});
    if (q != bySource_.end() && q->second.pending > 0) q->second.pending--;
    if (ended != nullptr) ended->push_back(NatEnded{e, std::move(e->out)});
  }
  const bool hadMapping = e->state != NatState::Dialing;
  e->state = NatState::Ended;
  e->last = now;
  e->syn.clear();
  e->out.reset();
  // Without a mapping nothing of it can still be in flight: the four-tuple is free at once.
  if (!hadMapping) {
    auto t = byTuple_.find(e->orig);
    if (t != byTuple_.end() && t->second == e) byTuple_.erase(t);
  }
}

NatTable::Outbound NatTable::FromProgram(const FourTuple& t, uint8_t flags, uint32_t seq,
                                         std::span<const std::byte> pkt, const Offload& off, Clock::time_point now) {
  const bool syn = (flags & (TCPSyn | TCPAck)) == TCPSyn;
  const bool rst = (flags & TCPRst) != 0;
  Outbound r;
  std::lock_guard lock(mu_);
  auto it = byTuple_.find(t);
  if (it != byTuple_.end()) {
    NatEntryPtr e = it->second;
    const bool newSyn = syn && seq != e->synSeq;
    auto forward = [&] {
      if (e->state != NatState::Ended) e->last = now;
      r.action = Outbound::Forward;
      r.mapped = e->mapped;
      r.listenerPort = e->listenerPort;
    };
    switch (e->state) {
      case NatState::Dialing:
        if (rst) {
          // The program gave up (its connect was cancelled): the dial stops at once.
          end(e, now, &r.ended);
          return r;
        }
        if (!newSyn) {
          r.action = syn ? Outbound::Absorb : Outbound::Drop;
          return r;
        }
        break;
      case NatState::Forwarded:
        if (rst) {
          // Reset before it was accepted: the entry stops counting at once, and the reset goes on
          // so that the listener forgets the half-open connection too.
          forward();
          end(e, now, &r.ended);
          return r;
        }
        if (!newSyn) {
          forward();
          return r;
        }
        break;
      case NatState::Accepted:
      case NatState::Ended:
        if (!newSyn) {
          forward();
          return r;
        }
        break;
    }
    // The program opened a new connection on the same four-tuple: the old one is over.
    end(e, now, &r.ended);
    auto again = byTuple_.find(t);
    if (again != byTuple_.end() && again->second == e) byTuple_.erase(again);
  }
  if (!syn) {
    // A segment of no known connection: a reset answers it (but never a reset).
    r.action = rst ? Outbound::Drop : Outbound::Refuse;
    return r;
  }
  // A new connection. At the source's limit its oldest connection not yet accepted gives way.
  sourceQueue& q = bySource_[Endpoint{t.app.ip, 0}];
  while (!q.order.empty() && (q.pending >= maxPending_ || !pending(*q.order.front()))) {
    NatEntryPtr oldest = std::move(q.order.front());
    q.order.pop_front();
    if (pending(*oldest)) end(oldest, now, &r.ended);
  }
  auto e = std::make_shared<NatEntry>();
  e->orig = t;
  e->synSeq = seq;
  e->syn.assign(pkt.begin(), pkt.end());
  e->synOff = off;
  e->last = now;
  byTuple_.insert_or_assign(t, e);
  q.order.push_back(e);
  q.pending++;
  pending_++;
  r.action = Outbound::Dial;
  r.entry = std::move(e);
  return r;
}

std::optional<NatTable::Forward> NatTable::Connected(const NatEntryPtr& e, dial::SlotConnPtr& out,
                                                     uint16_t listenerPort, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (e->state != NatState::Dialing) return std::nullopt;
  std::optional<Endpoint> m = allocate();
  if (!m) {
    end(e, now, nullptr);
    return std::nullopt;
  }
  e->state = NatState::Forwarded;
  e->mapped = *m;
  e->listenerPort = listenerPort;
  e->out = std::move(out);
  e->last = now;
  byMapped_.emplace(*m, e);
  Forward f{*m, std::move(e->syn), e->synOff};
  e->syn.clear();
  return f;
}

std::optional<std::vector<std::byte>> NatTable::Failed(const NatEntryPtr& e) {
  std::lock_guard lock(mu_);
  if (e->state != NatState::Dialing) return std::nullopt;
  std::vector<std::byte> syn = std::move(e->syn);
  end(e, Clock::now(), nullptr);
  return syn;
}

std::optional<FourTuple> NatTable::Inbound(const Endpoint& m, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byMapped_.find(m);
  if (it == byMapped_.end()) return std::nullopt;
  if (it->second->state != NatState::Ended) it->second->last = now;
  return it->second->orig;
}

std::optional<NatTable::Accept> NatTable::Accepted(const Endpoint& m) {
  std::lock_guard lock(mu_);
  auto it = byMapped_.find(m);
  if (it == byMapped_.end() || it->second->state != NatState::Forwarded) return std::nullopt;
  NatEntry& e = *it->second;
  e.state = NatState::Accepted;
  pending_--;
  auto q = bySource_.find(Endpoint{e.orig.app.ip, 0});
  if (q != bySource_.end() && q->second.pending > 0) q->second.pending--;
  return Accept{e.orig, std::move(e.out)};
}

void NatTable::Released(const Endpoint& m, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byMapped_.find(m);
  if (it != byMapped_.end()) end(it->second, now, nullptr);
}

std::vector<NatEnded> NatTable::Sweep(Clock::time_point now, Clock::duration linger, Clock::duration acceptWait) {
  std::vector<NatEnded> ended;
  std::lock_guard lock(mu_);
  for (auto it = byMapped_.begin(); it != byMapped_.end();) {
    const NatEntryPtr& e = it->second;
    // Forwarded, but the program never finished its handshake.
    if (e->state == NatState::Forwarded && now - e->last > acceptWait) end(e, now, &ended);
    if (e->state == NatState::Ended && now - e->last > linger) {
      auto t = byTuple_.find(e->orig);
      if (t != byTuple_.end() && t->second == e) byTuple_.erase(t);
      it = byMapped_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(bySource_, [](const auto& q) { return q.second.pending == 0; });
  return ended;
}

std::vector<NatEnded> NatTable::EndPending() {
  std::vector<NatEnded> ended;
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  std::vector<NatEntryPtr> all;
  for (auto& [t, e] : byTuple_) {
    if (pending(*e)) all.push_back(e);
  }
  for (auto& [m, e] : byMapped_) {
    if (pending(*e)) all.push_back(e);
  }
  for (const NatEntryPtr& e : all) end(e, now, &ended);
  return ended;
}

std::optional<NatEnded> NatTable::EndOldestForwarded() {
  std::lock_guard lock(mu_);
  NatEntryPtr oldest;
  for (const auto& [m, e] : byMapped_) {
    if (e->state == NatState::Forwarded && (!oldest || e->last < oldest->last)) oldest = e;
  }
  if (!oldest) return std::nullopt;
  std::vector<NatEnded> ended;
  end(oldest, Clock::now(), &ended);
  return std::move(ended.front());
}

size_t NatTable::Size() const {
  std::lock_guard lock(mu_);
  size_t dialing = 0;
  for (const auto& [t, e] : byTuple_) dialing += e->state == NatState::Dialing ? 1 : 0;
  return byMapped_.size() + dialing;
}

size_t NatTable::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace lc::tun
