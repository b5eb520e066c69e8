#include "tun/stack.h"

#include <deque>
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
#include "tun/inbound_check.h"
#include "tun/nat.h"
#include "tun/packet.h"

namespace lc::tun {

using asio::ip::tcp;
using net::kNoThrow;
using Clock = std::chrono::steady_clock;

namespace {

// Packets taken from the device per wake-up.
constexpr size_t batchSize = 64;
// How long an ended translation still passes late segments, and how long a SYN may wait for its
// accept.
constexpr Duration natLinger = std::chrono::seconds(60);
constexpr Duration sweepEvery = std::chrono::seconds(5);
// Datagrams waiting for a session's socket (while it is being opened, or behind a slow send).
constexpr size_t sessionQueue = 64;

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

Endpoint toEndpoint(const tcp::endpoint& e) { return {net::Unmap(net::FromAddress(e.address())), e.port()}; }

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

  std::mutex mu;  // guards the fields below
  std::deque<std::vector<std::byte>> queue;
  bool ready = false;    // conn is open
  bool writing = false;  // a drain runs
  bool ended = false;

  void touch() { last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // From the reader: one datagram of the program's. False when the session has ended.
  bool push(std::span<const std::byte> payload);
  asio::awaitable<void> run(DialerPtr d);
  asio::awaitable<void> drain();
  asio::awaitable<void> watch(Duration limit);
  void end();
};

struct Stack::core : std::enable_shared_from_this<Stack::core> {
  core(std::shared_ptr<Device> dev, StackOptions opts) : dev(std::move(dev)), opts(std::move(opts)) {}

  std::shared_ptr<Device> dev;
  const StackOptions opts;
  std::stop_source stop;  // ends every flow, session and listener
  Counters stats;

  std::mutex dialerMu;
  DialerPtr dialer = RefusingDialer();

  std::unique_ptr<NatTable> nat4, nat6;  // set by Start, before the reader runs
  InboundProbe probe;

  std::mutex sessionsMu;
  std::unordered_map<FourTuple, std::shared_ptr<udpSession>, FourTupleHash> sessions;

  DialerPtr currentDialer() {
    std::lock_guard lock(dialerMu);
    return dialer;
  }
  bool v6Allowed() const { return !opts.v6Allowed || opts.v6Allowed(); }

  void write(std::span<const std::byte> pkt) {
    const Outgoing one[] = {{pkt, {}}};
    (void)dev->Write(one);
  }

  void readLoop();
  // Handles one packet (off: what the device said about it); adds what goes back into the device
  // to out.
  void handle(Packet& p, const Offload& off, std::vector<Outgoing>& out, std::vector<std::vector<std::byte>>& made,
              size_t& madeUsed, Clock::time_point now);
  void handleTCP(Packet& p, const Offload& off, std::vector<Outgoing>& out, std::vector<std::byte>* reply,
                 Clock::time_point now, bool& replied);
  void handleUDP(Packet& p, std::vector<std::byte>* reply, bool& replied);

  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> ln, NatTable* nat);
  asio::awaitable<void> tcpFlow(tcp::socket s, FourTuple t, Endpoint mapped, NatTable* nat);
};

// ---- the reader

void Stack::core::readLoop() {
  // Room for the largest packet: under segmentation offload one read can hold many segments.
  const size_t cap = std::max(size_t(std::max(dev->MTU(), 1500)) + 256, MaxPacket);
  std::vector<std::vector<std::byte>> storage(batchSize, std::vector<std::byte>(cap));
  std::vector<PacketBuf> bufs(batchSize);
  for (size_t i = 0; i < batchSize; i++) bufs[i] = PacketBuf{storage[i].data(), cap, 0, {}};
  std::vector<Outgoing> out;
  std::vector<std::vector<std::byte>> made(batchSize);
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
    out.clear();
    size_t madeUsed = 0;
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
      handle(p, bufs[i].off, out, made, madeUsed, now);
    }
    if (!out.empty()) (void)dev->Write(out);
    if (now - lastSweep >= sweepEvery) {
      lastSweep = now;
      if (nat4) nat4->Sweep(now, natLinger);
      if (nat6) nat6->Sweep(now, natLinger);
    }
  }
}

void Stack::core::handle(Packet& p, const Offload& off, std::vector<Outgoing>& out,
                         std::vector<std::vector<std::byte>>& made, size_t& madeUsed, Clock::time_point now) {
  std::vector<std::byte>* reply = &made[madeUsed];
  bool replied = false;
  if (p.fragment) {
    stats.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (p.proto) {
    case ProtoTCP:
      handleTCP(p, off, out, reply, now, replied);
      break;
    case ProtoUDP:
      handleUDP(p, reply, replied);
      break;
    case ProtoICMP:
      if (p.dport == 8 && routable(p.dst)) {  // echo request
        BuildEchoReply(*reply, p);
        replied = true;
      }
      break;
    default:
      break;
  }
  if (replied) {
    out.push_back(Outgoing{{reply->data(), reply->size()}, {}});
    madeUsed++;
  }
}

void Stack::core::handleTCP(Packet& p, const Offload& off, std::vector<Outgoing>& out, std::vector<std::byte>* reply,
                            Clock::time_point now, bool& replied) {
  // A translated packet goes back with what the device said about it (its segments and partial
  // checksum stay as they were: the addresses and ports have the same size).
  const bool partial = off.partialChecksum();
  NatTable* nat = p.family == net::IPv4 ? nat4.get() : nat6.get();
  const bool rst = (p.tcpFlags & TCPRst) != 0;
  // From our listener: back to the program, as if from its destination.
  if (nat != nullptr && p.src == nat->Listener().ip && p.sport == nat->Listener().port) {
    std::optional<FourTuple> t = nat->Inbound({p.dst, p.dport}, now);
    if (!t) return;
    RewriteTCP(p, t->dest.ip, t->dest.port, t->app.ip, t->app.port, partial);
    out.push_back(Outgoing{p.data, off});
    return;
  }
  const auto refuse = [&] {
    if (rst) return;
    BuildReset(*reply, p);
    replied = true;
  };
  if (nat == nullptr || !routable(p.dst) || (p.family == net::IPv6 && !v6Allowed())) return refuse();
  const bool syn = (p.tcpFlags & (TCPSyn | TCPAck)) == TCPSyn;
  std::optional<Endpoint> m = nat->Outbound({{p.src, p.sport}, {p.dst, p.dport}}, syn, p.seq, now);
  if (!m) {
    // A SYN beyond the set-up limit is dropped (the program retries); a segment of no known
    // connection is reset.
    if (!syn) refuse();
    return;
  }
  RewriteTCP(p, m->ip, m->port, nat->Listener().ip, nat->Listener().port, partial);
  out.push_back(Outgoing{p.data, off});
}

void Stack::core::handleUDP(Packet& p, std::vector<std::byte>* reply, bool& replied) {
  if (!routable(p.dst)) return;
  if (p.family == net::IPv6 && !v6Allowed()) {
    BuildPortUnreachable(*reply, p);
    replied = true;
    return;
  }
  FourTuple t{{p.src, p.sport}, {p.dst, p.dport}};
  const std::span<const std::byte> payload = p.payload();
  std::shared_ptr<udpSession> s;
  {
    std::lock_guard lock(sessionsMu);
    auto it = sessions.find(t);
    if (it != sessions.end()) s = it->second;
  }
  if (s && s->push(payload)) return;
  {
    std::lock_guard lock(sessionsMu);
    if (sessions.size() >= opts.maxSessions || stop.stop_requested()) return;
    s = std::make_shared<udpSession>(shared_from_this(), opts.place(), t);
    sessions[t] = s;
  }
  stats.udpSessions.fetch_add(1, std::memory_order_relaxed);
  s->touch();
  (void)s->push(payload);
  DialerPtr d = currentDialer();
  asio::co_spawn(s->ex, s->run(std::move(d)), asio::detached);
}

// ---- UDP sessions

bool udpSession::push(std::span<const std::byte> payload) {
  {
    std::lock_guard lock(mu);
    if (ended) return false;
    if (queue.size() >= sessionQueue) return true;  // dropped, as a full socket buffer would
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
  if (it != c->sessions.end() && it->second.get() == this) c->sessions.erase(it);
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
  std::vector<std::byte> buf(65535);
  std::vector<std::byte> pkt;
  for (;;) {
    auto [n, from, ec] = co_await conn->ReadFrom(asio::buffer(buf));
    if (ec) break;
    // Only the flow's destination may answer.
    if (toEndpoint(asio::ip::tcp::endpoint(from.address(), from.port())) != t.dest) continue;
    touch();
    BuildUDP(pkt, t.dest.ip, t.dest.port, t.app.ip, t.app.port, {buf.data(), n});
    c->write(pkt);
  }
  end();
}

// ---- TCP flows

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
    asio::any_io_executor where = opts.place();
    auto [ec, s] = co_await ln->async_accept(where, kNoThrow);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !ln->is_open()) break;
    if (ec) {
      // Short of descriptors or memory: wait for flows to end.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    std::error_code pec;
    const tcp::endpoint peer = s.remote_endpoint(pec);
    if (pec) continue;
    const Endpoint mapped = toEndpoint(peer);
    std::optional<FourTuple> t = nat->Accepted(mapped);
    if (!t) continue;  // not ours: closed as s goes
    stats.tcpFlows.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(where, tcpFlow(std::move(s), *t, mapped, nat), asio::detached);
  }
}

asio::awaitable<void> Stack::core::tcpFlow(tcp::socket s, FourTuple t, Endpoint mapped, NatTable* nat) {
  auto self = shared_from_this();
  setTCPOptions(s);
  DialerPtr d = currentDialer();
  dial::Flow f{dial::Network::TCP, t.app.ip, t.app.port, t.dest.ip, t.dest.port};
  // The dial ends at its deadline or when the packet path stops, whichever comes first.
  auto dialStop = std::make_shared<std::stop_source>();
  std::stop_callback onStop(stop.get_token(), [dialStop] { dialStop->request_stop(); });
  asio::steady_timer deadline(s.get_executor(), opts.dialTimeout);
  deadline.async_wait([dialStop](std::error_code ec) {
    if (!ec) dialStop->request_stop();
  });
  net::DialResult<dial::SlotConnPtr> out = co_await d->DialContext(dialStop->get_token(), f);
  deadline.cancel();
  if (out) {
    dial::RelayOptions ro;
    ro.halfCloseLinger = opts.halfCloseLinger;
    ro.stop = stop.get_token();
    co_await dial::Relay(std::move(s), std::move(*out), std::move(ro));
  } else {
    std::error_code ignored;
    s.close(ignored);
  }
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
  const int backlog = int(c->opts.maxPending);
  Result<std::shared_ptr<tcp::acceptor>> ln4 = listenOn(c->opts.place(), a.v4, backlog);
  if (!ln4) return ln4.error();
  c->nat4 =
      std::make_unique<NatTable>(Endpoint{a.v4, (*ln4)->local_endpoint().port()}, spares4(a.v4), c->opts.maxPending);
  asio::co_spawn((*ln4)->get_executor(), c->acceptLoop(*ln4, c->nat4.get()), asio::detached);
  if (a.v6) {
    Result<std::shared_ptr<tcp::acceptor>> ln6 = listenOn(c->opts.place(), *a.v6, backlog);
    if (!ln6) return ln6.error();
    c->nat6 = std::make_unique<NatTable>(Endpoint{*a.v6, (*ln6)->local_endpoint().port()}, spares6(*a.v6),
                                         c->opts.maxPending);
    asio::co_spawn((*ln6)->get_executor(), c->acceptLoop(*ln6, c->nat6.get()), asio::detached);
  }
  reader = std::thread([core = c] { core->readLoop(); });
  return {};
}

Error Stack::CheckInbound(Duration within) {
  if (!c->nat4) return MakeError("the packet path has not started");
  const Endpoint listener = c->nat4->Listener();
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
  c->stop.request_stop();
  c->dev->Close();
  if (reader.joinable()) reader.join();
}

}  // namespace lc::tun
