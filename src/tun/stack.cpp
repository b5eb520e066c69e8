#include "tun/stack.h"

#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/log.h"
#include "dial/relay.h"
#include "net/coro.h"
#include "net/endpoint.h"
#include "net/sockopt.h"
#include "platform/memory.h"
#include "tun/inbound_check.h"
#include "tun/nat.h"
#include "tun/packet.h"
#include "tun/reassembly.h"

namespace lc::tun {

using asio::ip::tcp;
using net::kNoThrow;
using Clock = std::chrono::steady_clock;

namespace {

// Packets taken from the device per wake-up.
constexpr size_t batchSize = 64;
// How long an ended translation still passes late segments.
constexpr Duration natLinger = std::chrono::seconds(60);
// How long a connection whose SYN went on to our listener may take to be accepted (the program
// finishing its handshake).
constexpr Duration acceptWait = std::chrono::seconds(20);
constexpr Duration sweepEvery = std::chrono::seconds(5);
// Datagrams waiting for a session's socket (while it is being opened, or behind a slow send).
constexpr size_t sessionQueue = 64;
// The program's datagram kept per session for an ICMP error to quote: headers and a little more.
constexpr size_t quoteKeep = 128;

// Per-connection options of an accepted connection: keep-alive (first probe after a minute idle,
// then every 30 seconds, 9 probes), 1 MiB buffers, no Nagle delay.
void setTCPOptions(tcp::socket& s) {
  std::error_code ignored;
  (void)net::SetKeepAliveProbes(static_cast<nics::SocketHandle>(s.native_handle()), std::chrono::seconds(60),
                                std::chrono::seconds(30), 9);
  s.set_option(tcp::socket::send_buffer_size(1 << 20), ignored);
  s.set_option(tcp::socket::receive_buffer_size(1 << 20), ignored);
  s.set_option(tcp::no_delay(true), ignored);
  s.non_blocking(true, ignored);
}

bool routable(const net::IP& ip) {
  if (net::IsMulticast(ip) || net::IsUnspecified(ip)) return false;
  if (ip.family == net::IPv4 && ip.bytes[0] == 255 && ip.bytes[1] == 255 && ip.bytes[2] == 255 && ip.bytes[3] == 255) {
    return false;
  }
  return true;
}

Endpoint toEndpoint(const asio::ip::address& a, uint16_t port) { return {net::Unmap(net::FromAddress(a)), port}; }

// A connection that is given up: closed with a reset, on its own executor.
void resetClose(dial::SlotConnPtr out) {
  if (!out) return;
  auto ex = out->socket().get_executor();
  asio::post(ex, [c = std::shared_ptr<dial::slotConn>(std::move(out))] {
    std::error_code ignored;
    c->socket().set_option(tcp::socket::linger(true, 0), ignored);
    c->Close();
  });
}

// What the program is told when its connection cannot be made, as its system would tell it had it
// dialled directly: a refusal is a reset, an unreachable network or host the matching ICMP message,
// and a far end that never answered nothing at all (the program's own timer decides).
enum class Answer { Nothing, Reset, NetUnreachable, HostUnreachable };

Answer answerFor(const net::dialError& e) {
  if (e.noAnswer) return Answer::Nothing;
  switch (e.rep) {
    case net::RepNetworkUnreachable:
      return Answer::NetUnreachable;
    case net::RepHostUnreachable:
      return Answer::HostUnreachable;
    default:
      return Answer::Reset;  // refused, denied by a rule, no adapter, anything else
  }
}

}  // namespace

// One captured UDP flow.
struct udpSession : std::enable_shared_from_this<udpSession> {
  udpSession(std::shared_ptr<Stack::core> c, asio::any_io_executor ex, FourTuple t)
      : c(std::move(c)), ex(ex), t(std::move(t)), idle(ex) {}

  std::shared_ptr<Stack::core> c;
  asio::any_io_executor ex;
  const FourTuple t;
  asio::steady_timer idle;
  dial::PacketConnPtr conn;  // touched on ex only
  std::atomic<Clock::rep> last{0};

  std::list<std::shared_ptr<udpSession>>::iterator lruPos;  // in core::lru; guarded by core::sessionsMu

  std::mutex mu;  // guards the fields below
  std::deque<std::vector<std::byte>> queue;
  std::vector<std::byte> quote;  // the start of the program's last datagram, for an ICMP error to quote
  bool ready = false;            // conn is open
  bool writing = false;          // a drain runs
  bool ended = false;

  void touch() { last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // From the reader: one datagram of the program's (the whole packet and its payload). False when
  // the session has ended.
  bool push(std::span<const std::byte> pkt, std::span<const std::byte> payload);
  asio::awaitable<void> run(DialerPtr d);
  asio::awaitable<void> drain();
  asio::awaitable<void> watch(Duration limit);
  void end();
};

struct Stack::core : std::enable_shared_from_this<Stack::core> {
  core(std::shared_ptr<Device> dev, StackOptions opts) : dev(std::move(dev)), opts(std::move(opts)) {}

  std::shared_ptr<Device> dev;
  const StackOptions opts;
  std::stop_source stop;  // ends every flow, session, dial and listener
  Counters stats;

  std::mutex dialerMu;
  DialerPtr dialer = RefusingDialer();

  // One per network thread: its executor and its listeners. Set by Start, before the reader runs.
  struct lane {
    asio::any_io_executor ex;
    uint16_t port4 = 0, port6 = 0;  // our listeners' ports on the adapter's addresses (0: none)
  };
  std::vector<lane> lanes;
  std::atomic<size_t> nextLane{0};  // relaxed: only spreads flows over the lanes
  StackAddrs addrs;                 // the adapter's addresses; set by Start
  std::unique_ptr<NatTable> nat4, nat6;
  InboundProbe probe;

  std::mutex sessionsMu;
  std::unordered_map<FourTuple, std::shared_ptr<udpSession>, FourTupleHash> sessions;  // guarded by sessionsMu
  // The sessions by their program's last datagram, least recent first; guarded by sessionsMu.
  std::list<std::shared_ptr<udpSession>> lru;
  // The reader's own: when the table's shortage was last logged, what it had counted then, the
  // most sessions since memory was last given back, and whether that is under way.
  Clock::time_point shortageLogged{};
  uint64_t evictedLogged = 0, droppedLogged = 0;
  size_t sessionsPeak = 0;
  std::atomic<bool> trimming{false};

  // Relays running now, and when the reader last had packets (steady clock ticks): Stop waits for
  // the first to end and the second to pass their resets on.
  std::atomic<int64_t> liveFlows{0};
  std::atomic<Clock::rep> lastRead{0};

  // Fragments of datagrams in progress; the reader's own.
  Reassembler frags;
  std::atomic<uint32_t> fragID{1};  // numbers the datagrams this side cuts into fragments
  bool fragsNoted = false;          // the reader's own: the first datagram given up was logged

  DialerPtr currentDialer() {
    std::lock_guard lock(dialerMu);
    return dialer;
  }
  bool v6Allowed() const { return !opts.v6Allowed || opts.v6Allowed(); }
  size_t pickLane() { return nextLane.fetch_add(1, std::memory_order_relaxed) % lanes.size(); }
  const net::IP& own(net::Family f) const { return f == net::IPv4 ? addrs.v4 : *addrs.v6; }
  NatTable* natFor(net::Family f) const { return f == net::IPv4 ? nat4.get() : nat6.get(); }
  bool isListener(const Packet& p) const {
    if (p.family == net::IPv6 && !addrs.v6) return false;
    if (p.src != own(p.family)) return false;
    for (const lane& l : lanes) {
      if (p.sport == (p.family == net::IPv4 ? l.port4 : l.port6)) return true;
    }
    return false;
  }

  // Writes a packet made here into the device, in fragments when it is larger than the MTU.
  void write(std::span<const std::byte> pkt);

  // What one batch sends back into the device: packets translated in place (in the read buffers)
  // and packets made here (replies, reassembled datagrams), kept until the batch is written.
  struct batch {
    std::vector<Outgoing> out;
    std::deque<std::vector<std::byte>> made;  // a deque: references stay valid as it grows
    size_t used = 0;
    // A buffer for one more packet made in this batch.
    std::vector<std::byte>& next() {
      if (used == made.size()) made.emplace_back();
      return made[used++];
    }
    // Gives back the buffer next handed out last, unused.
    void unuse() { used--; }
    void clear() {
      out.clear();
      used = 0;
    }
  };
  // Sends a packet made with next, cut into fragments when it is larger than the MTU.
  void emit(batch& b, std::vector<std::byte>& pkt);

  void readLoop();
  // Handles one packet (off: what the device said about it); adds what goes back into the device
  // to the batch.
  void handle(Packet& p, const Offload& off, batch& b, Clock::time_point now);
  void handleTCP(Packet& p, const Offload& off, batch& b, Clock::time_point now);
  void handleUDP(Packet& p, batch& b);
  // Takes the least recently used idle session out of the table (sessionsMu held), to be ended by
  // the caller; none when the table is empty or the sessions at its front are all busy.
  std::shared_ptr<udpSession> evictLocked(Clock::time_point now);
  // Every sweep: logs the table's shortage (at most once a minute), and gives memory back after a
  // flood has ended.
  void sessionHousekeeping(Clock::time_point now);
  // Entries that ended before they were accepted: their dials stop, their outbound connections are
  // reset.
  static void endAll(std::vector<NatEnded>& ended);

  // The dial of a captured connection whose SYN is held; on success the SYN goes on to the lane's
  // listener, on failure the program is answered as the failure calls for.
  asio::awaitable<void> dialFlow(NatEntryPtr e, NatTable* nat, size_t laneIndex);
  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> ln, NatTable* nat);
  asio::awaitable<void> tcpFlow(tcp::socket s, dial::SlotConnPtr out, Endpoint mapped, NatTable* nat);
};

// ---- the reader

void Stack::core::write(std::span<const std::byte> pkt) {
  const size_t mtu = size_t(dev->MTU());
  if (pkt.size() <= mtu) {
    const Outgoing one[] = {{pkt, {}}};
    (void)dev->Write(one);
    return;
  }
  std::vector<std::vector<std::byte>> pieces;
  Fragment(pkt, mtu, fragID.fetch_add(1, std::memory_order_relaxed), pieces);
  std::vector<Outgoing> out;
  for (const std::vector<std::byte>& f : pieces) out.push_back(Outgoing{f, {}});
  (void)dev->Write(out);
}

void Stack::core::emit(batch& b, std::vector<std::byte>& pkt) {
  const size_t mtu = size_t(dev->MTU());
  if (pkt.size() <= mtu) {
    b.out.push_back(Outgoing{pkt, {}});
    return;
  }
  std::vector<std::vector<std::byte>> pieces;
  Fragment(pkt, mtu, fragID.fetch_add(1, std::memory_order_relaxed), pieces);
  for (std::vector<std::byte>& f : pieces) {
    std::vector<std::byte>& kept = b.next();
    kept = std::move(f);
    b.out.push_back(Outgoing{kept, {}});
  }
}

void Stack::core::endAll(std::vector<NatEnded>& ended) {
  for (NatEnded& e : ended) {
    e.entry->cancel.request_stop();
    resetClose(std::move(e.out));
  }
  ended.clear();
}

void Stack::core::readLoop() {
  // Room for the largest packet: under segmentation offload one read can hold many segments.
  const size_t cap = std::max(size_t(std::max(dev->MTU(), 1500)) + 256, MaxPacket);
  std::vector<std::vector<std::byte>> storage(batchSize, std::vector<std::byte>(cap));
  std::vector<PacketBuf> bufs(batchSize);
  for (size_t i = 0; i < batchSize; i++) bufs[i] = PacketBuf{storage[i].data(), cap, 0, {}};
  batch b;
  std::vector<std::byte> probeReset;
  Clock::time_point lastSweep = Clock::now();
  for (;;) {
    Result<size_t> n = dev->Read(bufs);
    if (!n) {
      if (opts.readerFailed) {
        opts.readerFailed(n.error());
      } else {
        log::Printf("warning: virtual adapter read failed: {}\n", n.error().message);
      }
      return;
    }
    if (*n == 0) return;  // closed
    const Clock::time_point now = Clock::now();
    lastRead.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    b.clear();
    for (size_t i = 0; i < *n; i++) {
      stats.packets.fetch_add(1, std::memory_order_relaxed);
      Packet p;
      if (!Parse({bufs[i].data, bufs[i].len}, p)) {
        stats.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (probe.Take(p, probeReset)) {
        if (!probeReset.empty()) write(probeReset);
        continue;
      }
      handle(p, bufs[i].off, b, now);
    }
    if (!b.out.empty()) (void)dev->Write(b.out);
    if (now - lastSweep >= sweepEvery) {
      lastSweep = now;
      for (NatTable* nat : {nat4.get(), nat6.get()}) {
        if (nat == nullptr) continue;
        std::vector<NatEnded> ended = nat->Sweep(now, natLinger, acceptWait);
        endAll(ended);
      }
      frags.Sweep(now);
      sessionHousekeeping(now);
    }
    const uint64_t failed = frags.Failed();
    if (failed != stats.fragmentsDropped.load(std::memory_order_relaxed)) {
      stats.fragmentsDropped.store(failed, std::memory_order_relaxed);
      if (!fragsNoted) {
        fragsNoted = true;
        log::Printf(
            "note: an IP datagram whose fragments could not be put back together (overlapping, too large, or "
            "incomplete after 30 s) was dropped; further ones are counted, not logged\n");
      }
    }
  }
}

void Stack::core::handle(Packet& p, const Offload& off, batch& b, Clock::time_point now) {
  if (p.fragment) {
    // Handled once the whole datagram is here.
    std::vector<std::byte>& whole = b.next();
    Packet w;
    if (!frags.Add(p, now, whole) || !Parse(whole, w) || w.fragment) {
      b.unuse();
      return;
    }
    stats.reassembled.fetch_add(1, std::memory_order_relaxed);
    return handle(w, Offload{}, b, now);
  }
  switch (p.proto) {
    case ProtoTCP:
      handleTCP(p, off, b, now);
      break;
    case ProtoUDP:
      handleUDP(p, b);
      break;
    case ProtoICMP:
    case ProtoICMPv6: {
      // Echo requests are answered at once, by their family's own builder.
      std::vector<std::byte>& reply = b.next();
      const bool replied = routable(p.dst) &&
                           (p.proto == ProtoICMP ? BuildEchoReply(reply, p) : v6Allowed() && BuildEcho6Reply(reply, p));
      if (replied) {
        emit(b, reply);
      } else {
        b.unuse();
      }
      break;
    }
    default:
      break;
  }
}

void Stack::core::handleTCP(Packet& p, const Offload& off, batch& b, Clock::time_point now) {
  // A translated packet goes back with what the device said about it (its segments and partial
  // checksum stay as they were: the addresses and ports have the same size).
  const bool partial = off.partialChecksum();
  NatTable* nat = natFor(p.family);
  // From one of our listeners: back to the program, as if from its destination.
  if (nat != nullptr && isListener(p)) {
    std::optional<FourTuple> t = nat->Inbound({p.dst, p.dport}, now);
    if (!t) return;
    RewriteTCP(p, t->dest.ip, t->dest.port, t->app.ip, t->app.port, partial);
    b.out.push_back(Outgoing{p.data, off});
    return;
  }
  const auto refuse = [&] {
    if ((p.tcpFlags & TCPRst) != 0) return;
    std::vector<std::byte>& reply = b.next();
    BuildReset(reply, p);
    b.out.push_back(Outgoing{reply, {}});
  };
  if (nat == nullptr || !routable(p.dst) || (p.family == net::IPv6 && !v6Allowed())) return refuse();
  NatTable::Outbound r = nat->FromProgram({{p.src, p.sport}, {p.dst, p.dport}}, p.tcpFlags, p.seq, p.data, off, now);
  endAll(r.ended);
  switch (r.action) {
    case NatTable::Outbound::Forward:
      RewriteTCP(p, r.mapped.ip, r.mapped.port, own(p.family), r.listenerPort, partial);
      b.out.push_back(Outgoing{p.data, off});
      break;
    case NatTable::Outbound::Dial: {
      if (stop.stop_requested()) break;
      const size_t l = pickLane();
      asio::co_spawn(lanes[l].ex, dialFlow(std::move(r.entry), nat, l), asio::detached);
      break;
    }
    case NatTable::Outbound::Refuse:
      refuse();
      break;
    case NatTable::Outbound::Absorb:
    case NatTable::Outbound::Drop:
      break;
  }
}

void Stack::core::handleUDP(Packet& p, batch& b) {
  if (!routable(p.dst)) return;
  if (p.family == net::IPv6 && !v6Allowed()) {
    std::vector<std::byte>& reply = b.next();
    BuildUnreachable(reply, p, Unreachable::Port);
    b.out.push_back(Outgoing{reply, {}});
    return;
  }
  FourTuple t{{p.src, p.sport}, {p.dst, p.dport}};
  const std::span<const std::byte> payload = p.payload();
  std::shared_ptr<udpSession> s;
  {
    std::lock_guard lock(sessionsMu);
    auto it = sessions.find(t);
    if (it != sessions.end()) {
      s = it->second;
      lru.splice(lru.end(), lru, s->lruPos);
    }
  }
  if (s && s->push(p.data, payload)) return;
  std::shared_ptr<udpSession> evicted;
  {
    std::lock_guard lock(sessionsMu);
    if (stop.stop_requested()) return;
    if (sessions.size() >= opts.maxSessions) evicted = evictLocked(Clock::now());
    if (sessions.size() >= opts.maxSessions) {
      stats.udpDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    s = std::make_shared<udpSession>(shared_from_this(), lanes[pickLane()].ex, t);
    sessions[t] = s;
    s->lruPos = lru.insert(lru.end(), s);
    sessionsPeak = std::max(sessionsPeak, sessions.size());
  }
  if (evicted) {
    // Ended on its own executor; its place in the table is free already.
    asio::post(evicted->ex, [evicted] { evicted->end(); });
  }
  stats.udpSessions.fetch_add(1, std::memory_order_relaxed);
  s->touch();
  (void)s->push(p.data, payload);
  DialerPtr d = currentDialer();
  asio::co_spawn(s->ex, s->run(std::move(d)), asio::detached);
}

std::shared_ptr<udpSession> Stack::core::evictLocked(Clock::time_point now) {
  // The least recently used sessions go first, but only an idle one: one whose far end spoke lately
  // goes to the back. When the first few are all busy the new flow is the one turned away, so that
  // a flood of new flows neither ends the sessions in use nor churns through the table.
  for (int tries = 0; tries < 8 && !lru.empty(); tries++) {
    std::shared_ptr<udpSession> victim = lru.front();
    const Clock::time_point seen{Clock::duration(victim->last.load(std::memory_order_relaxed))};
    if (now - seen < opts.udpIdle / 6) {
      lru.splice(lru.end(), lru, lru.begin());
      continue;
    }
    lru.erase(victim->lruPos);
    auto it = sessions.find(victim->t);
    if (it != sessions.end() && it->second == victim) sessions.erase(it);
    stats.udpEvicted.fetch_add(1, std::memory_order_relaxed);
    return victim;
  }
  return nullptr;
}

void Stack::core::sessionHousekeeping(Clock::time_point now) {
  const uint64_t evicted = stats.udpEvicted.load(std::memory_order_relaxed);
  const uint64_t dropped = stats.udpDropped.load(std::memory_order_relaxed);
  if ((evicted != evictedLogged || dropped != droppedLogged) &&
      (shortageLogged == Clock::time_point{} || now - shortageLogged >= std::chrono::minutes(1))) {
    log::Printf(
        "note: UDP sessions: {} idle ones ended early to make room in the full table ({} at most), {} datagrams "
        "dropped since the last note\n",
        evicted - evictedLogged, opts.maxSessions, dropped - droppedLogged);
    shortageLogged = now;
    evictedLogged = evicted;
    droppedLogged = dropped;
  }
  // After a flood the allocator keeps what the sessions used; once most of them have gone it is
  // handed back (off the reader, which must not wait for it).
  size_t count = 0;
  {
    std::lock_guard lock(sessionsMu);
    count = sessions.size();
  }
  if (sessionsPeak >= 1024 && count < sessionsPeak / 4 && !trimming.exchange(true)) {
    sessionsPeak = count;
    std::thread([self = shared_from_this()] {
      platform::ReleaseFreeMemory();
      self->trimming = false;
    }).detach();
  }
}

// ---- UDP sessions

bool udpSession::push(std::span<const std::byte> pkt, std::span<const std::byte> payload) {
  {
    std::lock_guard lock(mu);
    if (ended) return false;
    quote.assign(pkt.begin(), pkt.begin() + std::ptrdiff_t(std::min(pkt.size(), quoteKeep)));
    if (queue.size() >= sessionQueue) {
      // Dropped, as a full socket buffer would.
      c->stats.udpDropped.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    queue.emplace_back(payload.begin(), payload.end());
    touch();
    if (!ready || writing) return true;
    writing = true;
  }
  // Started outside the lock: the drain takes it.
  asio::co_spawn(ex, shared_from_this()->drain(), asio::detached);
  return true;
}

asio::awaitable<void> udpSession::drain() {
  auto self = shared_from_this();
  const asio::ip::udp::endpoint to(net::ToAddress(t.dest.ip), t.dest.port);
  for (;;) {
    std::vector<std::byte> d;
    {
      std::lock_guard lock(mu);
      if (queue.empty() || ended) {
        writing = false;
        co_return;
      }
      d = std::move(queue.front());
      queue.pop_front();
    }
    auto [n, ec] = co_await conn->WriteTo(asio::buffer(d.data(), d.size()), to);
    (void)n;
    (void)ec;  // a datagram that cannot be sent is lost, as on any network
    touch();
  }
}

asio::awaitable<void> udpSession::watch(Duration limit) {
  auto self = shared_from_this();
  for (;;) {
    const Clock::time_point seen{Clock::duration(last.load(std::memory_order_relaxed))};
    const Clock::time_point due = seen + limit;
    if (Clock::now() >= due || c->stop.stop_requested()) break;
    idle.expires_at(due);
    auto [ec] = co_await idle.async_wait(kNoThrow);
    if (ec) break;  // the session ended otherwise
  }
  end();
}

void udpSession::end() {
  {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    queue.clear();
  }
  idle.cancel();
  if (conn) conn->Close();
  std::lock_guard lock(c->sessionsMu);
  auto it = c->sessions.find(t);
  if (it != c->sessions.end() && it->second.get() == this) {
    c->sessions.erase(it);
    c->lru.erase(lruPos);
  }
}

asio::awaitable<void> udpSession::run(DialerPtr d) {
  auto self = shared_from_this();
  dial::Flow f{dial::Network::UDP, t.app.ip, t.app.port, t.dest.ip, t.dest.port};
  Result<dial::PacketConnPtr> pc = co_await d->DialUDP(f);
  if (!pc) {
    end();
    co_return;
  }
  conn = std::move(*pc);
  bool start = false;
  {
    std::lock_guard lock(mu);
    if (ended) {
      conn->Close();
      co_return;
    }
    ready = true;
    start = !queue.empty() && !writing;
    writing = writing || start;
  }
  if (start) asio::co_spawn(ex, drain(), asio::detached);
  asio::co_spawn(ex, watch(c->opts.udpIdle), asio::detached);
  // A stop ends the session on its own executor.
  std::stop_callback onStop(c->stop.get_token(), [self] { asio::post(self->ex, [self] { self->end(); }); });
  // The datagram and the packet made of it are used up before the next wait, so every session of
  // this thread shares them.
  thread_local std::vector<std::byte> buf(65535), pkt;
  for (;;) {
    if (std::error_code wec = co_await conn->WaitRead()) break;
    auto [n, from, ec] = conn->TryReadFrom(asio::buffer(buf));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
      // The far end said "port unreachable" (the socket is connected to it, so the system reports
      // that): the program hears it too, about its last datagram.
      std::vector<std::byte> q;
      {
        std::lock_guard lock(mu);
        q = quote;
      }
      Packet p;
      if (!q.empty() && Parse(q, p)) {
        BuildUnreachable(pkt, p, Unreachable::Port);
        c->write(pkt);
      }
      continue;
    }
    if (ec) break;
    // Only the flow's destination may answer.
    if (toEndpoint(from.address(), from.port()) == t.dest) {
      touch();
      BuildUDP(pkt, t.dest.ip, t.dest.port, t.app.ip, t.app.port, {buf.data(), n});
      c->write(pkt);
    }
    co_await conn->AfterRead(n);
  }
  end();
}

// ---- TCP flows

asio::awaitable<void> Stack::core::dialFlow(NatEntryPtr e, NatTable* nat, size_t laneIndex) {
  auto self = shared_from_this();
  DialerPtr d = currentDialer();
  const FourTuple t = e->orig;
  dial::Flow f{dial::Network::TCP, t.app.ip, t.app.port, t.dest.ip, t.dest.port};
  // The dial (the routing decision included) ends at its deadline, when its entry ends first (the
  // program reset it, or it was evicted), or when the packet path stops.
  std::stop_callback onStop(stop.get_token(), [cancel = e->cancel] { cancel.request_stop(); });
  asio::steady_timer deadline(co_await asio::this_coro::executor, opts.dialTimeout);
  deadline.async_wait([cancel = e->cancel](std::error_code ec) {
    if (!ec) cancel.request_stop();
  });
  net::DialResult<dial::SlotConnPtr> out = co_await d->DialContext(e->cancel.get_token(), f);
  deadline.cancel();
  const lane& l = lanes[laneIndex];
  if (out) {
    const uint16_t port = t.app.ip.family == net::IPv4 ? l.port4 : l.port6;
    std::optional<NatTable::Forward> fw = nat->Connected(e, *out, port, Clock::now());
    if (!fw) {
      // The program gave up meanwhile: so does the far end.
      resetClose(std::move(*out));
      co_return;
    }
    // The far end has answered: the program's handshake may now complete, with our listener.
    Packet p;
    if (!Parse(fw->syn, p)) co_return;
    RewriteTCP(p, fw->mapped.ip, fw->mapped.port, own(p.family), port, fw->off.partialChecksum());
    const Outgoing one[] = {{p.data, fw->off}};
    (void)dev->Write(one);
    co_return;
  }
  std::optional<std::vector<std::byte>> syn = nat->Failed(e);
  // Nothing to answer when the entry ended first, or when the dial was stopped (the deadline, a
  // stop): a far end that stays silent gets no answer either.
  if (!syn || e->cancel.stop_requested()) co_return;
  Packet p;
  if (!Parse(*syn, p)) co_return;
  std::vector<std::byte> reply;
  switch (answerFor(out.error())) {
    case Answer::Nothing:
      co_return;
    case Answer::Reset:
      BuildReset(reply, p);
      break;
    case Answer::NetUnreachable:
      BuildUnreachable(reply, p, Unreachable::Network);
      break;
    case Answer::HostUnreachable:
      BuildUnreachable(reply, p, Unreachable::Host);
      break;
  }
  write(reply);
}

asio::awaitable<void> Stack::core::acceptLoop(std::shared_ptr<tcp::acceptor> ln, NatTable* nat) {
  auto self = shared_from_this();
  std::stop_callback onStop(stop.get_token(), [ln] {
    asio::post(ln->get_executor(), [ln] {
      std::error_code ignored;
      ln->close(ignored);
    });
  });
  asio::steady_timer pause(ln->get_executor());
  while (!stop.stop_requested()) {
    auto [ec, s] = co_await ln->async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !ln->is_open()) break;
    if (ec) {
      // Short of descriptors or memory: wait for flows to end. Out of descriptors, the connection
      // that has waited longest for its accept gives its outbound side up: otherwise connections
      // whose outbound sides hold every descriptor would wait for accepts that never come.
      net::NoteDescriptorShortage(ec);
      dial::ReleaseIdlePipes();
      if (net::OutOfDescriptors(ec)) {
        if (std::optional<NatEnded> given = nat->EndOldestForwarded()) {
          std::vector<NatEnded> one;
          one.push_back(std::move(*given));
          endAll(one);
        }
      }
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    std::error_code pec;
    const tcp::endpoint peer = s.remote_endpoint(pec);
    if (pec) continue;
    const Endpoint mapped = toEndpoint(peer.address(), peer.port());
    std::optional<NatTable::Accept> a = nat->Accepted(mapped);
    if (!a || !a->out) {
      // Not ours, or given up before the accept: the program's side is reset.
      std::error_code ignored;
      s.set_option(tcp::socket::linger(true, 0), ignored);
      continue;
    }
    stats.tcpFlows.fetch_add(1, std::memory_order_relaxed);
    // The listener and the outbound connection belong to the same lane: both sockets are this
    // executor's.
    asio::co_spawn(ln->get_executor(), tcpFlow(std::move(s), std::move(a->out), mapped, nat), asio::detached);
  }
}

asio::awaitable<void> Stack::core::tcpFlow(tcp::socket s, dial::SlotConnPtr out, Endpoint mapped, NatTable* nat) {
  auto self = shared_from_this();
  liveFlows.fetch_add(1, std::memory_order_relaxed);
  struct Live {
    std::atomic<int64_t>& n;
    ~Live() { n.fetch_sub(1, std::memory_order_release); }
  } live{liveFlows};
  setTCPOptions(s);
  dial::RelayOptions ro;
  ro.halfCloseLinger = opts.halfCloseLinger;
  ro.stop = stop.get_token();
  co_await dial::Relay(std::move(s), std::move(out), std::move(ro));
  nat->Released(mapped, Clock::now());
}

// ---- Stack

Stack::Stack(std::shared_ptr<Device> dev, StackOptions opts)
    : c(std::make_shared<core>(std::move(dev), std::move(opts))) {}

Stack::~Stack() { Close(); }

void Stack::SetDialer(DialerPtr d) {
  std::lock_guard lock(c->dialerMu);
  c->dialer = d ? std::move(d) : RefusingDialer();
}

const Stack::Counters& Stack::Stats() const { return c->stats; }

namespace {

// The /24's host addresses other than the adapter's own: where translated connections come from.
std::vector<net::IP> spares4(const net::IP& own) {
  std::vector<net::IP> out;
  // .254 is the inbound check's (ProbeAddress).
  for (int i = 2; i <= 253; i++) {
    net::IP ip = own;
    ip.bytes[3] = uint8_t(i);
    if (ip != own) out.push_back(ip);
  }
  return out;
}

std::vector<net::IP> spares6(const net::IP& own) {
  std::vector<net::IP> out;
  for (int i = 2; i <= 254; i++) {
    net::IP ip = own;
    ip.bytes[14] = 0xff;
    ip.bytes[15] = uint8_t(i);
    out.push_back(ip);
  }
  return out;
}

Result<std::shared_ptr<tcp::acceptor>> listenOn(const asio::any_io_executor& ex, const net::IP& ip, int backlog) {
  auto ln = std::make_shared<tcp::acceptor>(ex);
  std::error_code ec;
  const tcp::endpoint at(net::ToAddress(ip), 0);
  ln->open(at.protocol(), ec);
  if (!ec) ln->bind(at, ec);
  if (!ec) ln->listen(net::ListenBacklog(backlog), ec);
  if (ec) return Fail(Errorf("listen on {}: {}", at.address().to_string(), ec.message()));
  return ln;
}

}  // namespace

Error Stack::Start(const StackAddrs& a) {
  LC_ASSERT(!c->opts.lanes.empty());
  const int backlog = int(c->opts.maxPending);
  c->addrs = a;
  // A listener per lane and family, so that a connection is accepted on the network thread that
  // dialled its outbound side. Without its IPv6 listeners the adapter refuses IPv6 TCP; IPv4 is
  // unaffected.
  std::vector<std::shared_ptr<tcp::acceptor>> ln4, ln6;
  bool v6 = a.v6.has_value();
  for (const asio::any_io_executor& ex : c->opts.lanes) {
    Result<std::shared_ptr<tcp::acceptor>> l4 = listenOn(ex, a.v4, backlog);
    if (!l4) return l4.error();
    core::lane l{ex, (*l4)->local_endpoint().port(), 0};
    ln4.push_back(*l4);
    if (v6) {
      // An IPv6 listener that cannot be had is an error: the adapter would swallow what nothing answers.
      Result<std::shared_ptr<tcp::acceptor>> l6 = listenOn(ex, *a.v6, backlog);
      if (!l6) return l6.error();
      l.port6 = (*l6)->local_endpoint().port();
      ln6.push_back(*l6);
    }
    c->lanes.push_back(l);
  }
  if (!v6) {
    c->addrs.v6.reset();
    for (core::lane& l : c->lanes) l.port6 = 0;
    ln6.clear();
  }
  c->nat4 = std::make_unique<NatTable>(spares4(a.v4), c->opts.maxPending);
  for (auto& ln : ln4) asio::co_spawn(ln->get_executor(), c->acceptLoop(ln, c->nat4.get()), asio::detached);
  if (v6) {
    c->nat6 = std::make_unique<NatTable>(spares6(*a.v6), c->opts.maxPending);
    for (auto& ln : ln6) asio::co_spawn(ln->get_executor(), c->acceptLoop(ln, c->nat6.get()), asio::detached);
  }
  reader = std::thread([core = c] { core->readLoop(); });
  return {};
}

void Stack::Stop() {
  if (c->stop.request_stop()) {
    // Dials stop (their programs hear nothing, as from a silent far end), connections waiting for
    // their accept are reset, and every relay is cut and resets both its sides. The program's side
    // goes out through the adapter, so the adapter stays open until the relays have ended and the
    // reader has passed their resets on (it has been idle for a moment), within limits.
    for (NatTable* nat : {c->nat4.get(), c->nat6.get()}) {
      if (nat == nullptr) continue;
      std::vector<NatEnded> ended = nat->EndPending();
      core::endAll(ended);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (c->liveFlows.load(std::memory_order_acquire) > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto quietBy = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < quietBy) {
      const Clock::time_point last{Clock::duration(c->lastRead.load(std::memory_order_relaxed))};
      if (Clock::now() - last >= std::chrono::milliseconds(50)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Error Stack::CheckInbound(Duration within) {
  if (!c->nat4 || c->lanes.empty()) return MakeError("the packet path has not started");
  const Endpoint listener{c->addrs.v4, c->lanes.front().port4};
  std::random_device rd;
  const Endpoint from{ProbeAddress(listener.ip), uint16_t(49152 + rd() % 16384)};
  const std::vector<std::byte> syn = BuildProbeSyn(from, listener, uint32_t(rd()));
  c->probe.Arm(from, listener);
  bool answered = false;
  for (int i = 0; i < 3 && !answered; i++) {
    c->write(syn);
    answered = c->probe.Wait(within / 3);
  }
  c->probe.Disarm();
  if (answered) return {};
  return Errorf(
      "no connection from the virtual adapter reaches the listener: a test connection from {} to {}:{} got "
      "no answer within {} ms",
      net::ToAddress(from.ip).to_string(), net::ToAddress(listener.ip).to_string(), listener.port,
      std::chrono::duration_cast<std::chrono::milliseconds>(within).count());
}

void Stack::Close() {
  Stop();
  c->dev->Close();
  if (reader.joinable()) reader.join();
}

}  // namespace lc::tun
