// Outbound connections and failover.
//
// Every attempt goes through one slot: the socket is opened, pinned to the slot's interface, bound
// to the slot's address (the port left for the connect to choose), given keep-alive and no-delay,
// and connected with the connect timeout, which a watch on the socket's strand enforces. A name is
// looked up once per dial, over IPv4, on Asio's resolver thread; the lookup counts against the
// first attempt's timeout and, when the timeout passes first, is left to finish on its own. When a
// name gives several addresses they are tried in order, each with its share of the time left (at
// least 2 seconds), and the first error is reported.
//
// The three dialers differ in how they walk the adapters:
//   DialTCP   balanced choice over the internet adapters, excluding those already tried;
//   chain     the route's pinned adapter, then its failover names, each by name;
//   pool      the route's picker (pool members or internet adapters, fastest or balanced), never
//             an adapter that is down or cooling.
// The chain and the pool end, when every allowed adapter failed, either in a refusal or (OnDown
// Merge) in a balanced connection over all internet adapters, with a note either way.

#include "engine/balancer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/gofmt.h"
#include "engine/choice.h"
#include "engine/coro.h"
#include "engine/sockopt.h"

namespace lc::engine {

namespace {

using Steady = std::chrono::steady_clock;
// The least time an address of several gets before the next is tried.
constexpr Duration kMinAddressShare = std::chrono::seconds(2);

std::string hostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string endpointText(const asio::ip::address& ip, uint16_t port) {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

std::string_view familyWord(Family f) { return f == IPv6 ? "IPv6" : "IPv4"; }

attemptError attemptFailure(std::error_code ec, std::string message) {
  return attemptError{ec, MakeError(std::move(message), osCode(ec))};
}

// Cancels a timer on its executor when ctx is stopped, for as long as this object lives. The timer
// is touched only by a handler posted to that executor, which (a strand) never runs beside the
// coroutine that owns the timer.
class StopWaker {
 public:
  StopWaker(std::stop_token ctx, asio::any_io_executor ex, std::weak_ptr<asio::steady_timer> timer)
      : cb_(std::move(ctx), Wake{std::move(ex), std::move(timer)}) {}

 private:
  struct Wake {
    asio::any_io_executor ex;
    std::weak_ptr<asio::steady_timer> timer;
    void operator()() const {
      asio::post(ex, [timer = timer] {
        if (auto t = timer.lock()) t->cancel();
      });
    }
  };
  std::stop_callback<Wake> cb_;
};

// Ends a socket's pending connect when its deadline passes or the dial's context is stopped. The
// timer's handler and the stop callback's posted handler run on the socket's strand, like the dialing
// coroutine, and find the socket through the shared record, which Done clears.
class ConnectWatch {
 public:
  enum class End { Finished, Expired, Stopped };

  ConnectWatch(tcp::socket& sock, Steady::duration d, std::stop_token ctx)
      : st_(std::make_shared<State>(sock)), cb_(std::move(ctx), Stop{sock.get_executor(), st_}) {
    st_->timer.expires_after(d);
    st_->timer.async_wait([st = st_](std::error_code ec) {
      if (!ec) st->end(End::Expired);
    });
  }
  ~ConnectWatch() { Done(); }
  ConnectWatch(const ConnectWatch&) = delete;
  ConnectWatch& operator=(const ConnectWatch&) = delete;

  // The operation has ended: no more cancelling. What ended it, if not itself.
  End Done() {
    if (st_->sock != nullptr) {
      st_->sock = nullptr;
      st_->timer.cancel();
    }
    return st_->why;
  }

 private:
  struct State {
    explicit State(tcp::socket& s) : sock(&s), timer(s.get_executor()) {}
    void end(End e) {
      if (sock == nullptr) return;
      why = e;
      std::error_code ignored;
      sock->cancel(ignored);
    }
    tcp::socket* sock;  // null once the operation has ended
    asio::steady_timer timer;
    End why = End::Finished;
  };
  struct Stop {
    asio::any_io_executor ex;
    std::weak_ptr<State> st;
    void operator()() const {
      asio::post(ex, [st = st] {
        if (auto s = st.lock()) s->end(End::Stopped);
      });
    }
  };
  std::shared_ptr<State> st_;
  std::stop_callback<Stop> cb_;
};

// A lookup in flight. The resolver's handler keeps it alive, so the waiting attempt may give up
// before the lookup ends.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(std::make_shared<asio::steady_timer>(ex)) {}
  tcp::resolver resolver;
  std::shared_ptr<asio::steady_timer> wake;  // expires at the deadline; cancelled when the lookup ends
  bool done = false;
  std::error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

// Looks host up over IPv4 until the deadline. Returns the addresses, or the lookup's error, or
// FlowErrc::deadline / FlowErrc::cancelled when it did not end in time.
asio::awaitable<std::pair<std::vector<tcp::endpoint>, std::error_code>> lookup4(std::string host, uint16_t port,
                                                                                Steady::time_point deadline,
                                                                                std::stop_token ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto l = std::make_shared<Lookup>(ex);
  l->wake->expires_at(deadline);
  l->resolver.async_resolve(tcp::v4(), host, std::to_string(port), asio::ip::resolver_base::numeric_service,
                            asio::bind_executor(ex, [l](std::error_code ec, tcp::resolver::results_type results) {
                              l->done = true;
                              l->ec = ec;
                              for (const auto& entry : results) l->endpoints.push_back(entry.endpoint());
                              l->wake->cancel();
                            }));
  {
    StopWaker waker(ctx, ex, l->wake);
    co_await l->wake->async_wait(kNoThrow);
  }
  if (l->done) {
    if (!l->ec && l->endpoints.empty()) l->ec = FlowErrc::noAddress;
    co_return std::pair(std::move(l->endpoints), l->ec);
  }
  l->resolver.cancel();
  co_return std::pair(std::vector<tcp::endpoint>{},
                      std::error_code(ctx.stop_requested() ? FlowErrc::cancelled : FlowErrc::deadline));
}

}  // namespace

Family familyOf(std::string_view host) {
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  if (ec || !ip.is_v6() || ip.to_v6().is_v4_mapped()) return IPv4;
  return IPv6;
}

// ---- The destination of one dial

struct Balancer::Target {
  Target(std::string h, uint16_t p) : host(std::move(h)), port(p), fam(familyOf(host)) {
    std::error_code ec;
    asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) return;
    endpoints.emplace_back(nics::Unmap(ip), port);
    resolved = true;
  }

  std::string host;
  uint16_t port;
  Family fam;
  bool resolved = false;  // endpoints holds the addresses (a literal, or a finished lookup)
  std::vector<tcp::endpoint> endpoints;
};

// ---- Attempts

asio::awaitable<std::expected<tcp::socket, attemptError>> Balancer::connectThrough(const Slot& sl, Family f, Target& t,
                                                                                   std::stop_token ctx) {
  auto ex = co_await asio::this_coro::executor;
  const Steady::time_point deadline = Steady::now() + ConnectTimeout;
  // Texts for messages are made only when an attempt fails: a successful dial formats nothing.
  auto remote = [&t] { return hostPort(t.host, t.port); };

  if (ctx.stop_requested()) {
    co_return std::unexpected(
        attemptFailure(FlowErrc::cancelled, fmt::format("dial tcp {}: operation was canceled", remote())));
  }
  std::optional<asio::ip::address> local = sl.ip(f);
  if (!local) {
    co_return std::unexpected(attemptFailure(
        addressNotAvailable(),
        fmt::format("dial tcp {}: adapter {} has no {} address", remote(), Quote(sl.Name), familyWord(f))));
  }
  if (!t.resolved) {
    auto [endpoints, ec] = co_await lookup4(t.host, t.port, deadline, ctx);
    if (ec)
      co_return std::unexpected(attemptFailure(ec, fmt::format("dial tcp: lookup {}: {}", t.host, errorText(ec))));
    t.endpoints = std::move(endpoints);
    t.resolved = true;
  }

  std::optional<attemptError> first;
  for (size_t i = 0; i < t.endpoints.size(); i++) {
    const tcp::endpoint& ep = t.endpoints[i];
    auto target = [&ep] { return endpointText(ep.address(), ep.port()); };
    Duration left = deadline - Steady::now();
    if (left <= Duration::zero()) {
      if (!first) first = attemptFailure(FlowErrc::deadline, fmt::format("dial tcp {}: i/o timeout", target()));
      break;
    }
    Duration share = std::min(left, std::max(left / static_cast<int64_t>(t.endpoints.size() - i), kMinAddressShare));

    tcp::socket sock(ex);
    std::string_view op;
    std::error_code ec = openThrough(sock, sl, f, *local, op);
    if (!ec) {
      op = "keep-alive";
      ec = SetKeepAlive(static_cast<nics::SocketHandle>(sock.native_handle()), KeepAlivePeriod);
    }
    if (!ec) {
      op = "no-delay";
      sock.set_option(tcp::no_delay(true), ec);
    }
    if (!ec) {
      // Set now, so that Asio's connect and a relay's kernel copy find it so.
      op = "non-blocking mode";
      sock.native_non_blocking(true, ec);
    }
    if (ec) {
      // A local step failed: every further address would fail the same way.
      co_return std::unexpected(attemptFailure(
          ec, fmt::format("dial tcp {}->{}: {}: {}", endpointText(*local, 0), target(), op, errorText(ec))));
    }

    ConnectWatch::End end = ConnectWatch::End::Finished;
    {
      ConnectWatch watch(sock, std::chrono::duration_cast<Steady::duration>(share), ctx);
      std::tie(ec) = co_await sock.async_connect(ep, kNoThrow);
      end = watch.Done();
    }
    if (!ec) co_return std::move(sock);
    if (end == ConnectWatch::End::Stopped) {
      co_return std::unexpected(
          attemptFailure(FlowErrc::cancelled, fmt::format("dial tcp {}: operation was canceled", target())));
    }
    if (end == ConnectWatch::End::Expired) {
      if (!first) first = attemptFailure(FlowErrc::deadline, fmt::format("dial tcp {}: i/o timeout", target()));
      continue;
    }
    if (!first) first = attemptFailure(ec, fmt::format("dial tcp {}: connect: {}", target(), errorText(ec)));
  }
  if (!first) first = attemptFailure(FlowErrc::noAddress, fmt::format("dial tcp: lookup {}: no address", t.host));
  co_return std::unexpected(std::move(*first));
}

std::expected<udp::socket, attemptError> Balancer::bindThrough(const asio::any_io_executor& ex, const Slot& sl,
                                                               Family f) {
  std::optional<asio::ip::address> local = sl.ip(f);
  if (!local) {
    return std::unexpected(attemptFailure(
        addressNotAvailable(), fmt::format("listen udp: adapter {} has no {} address", Quote(sl.Name), familyWord(f))));
  }
  const std::string at = endpointText(*local, 0);
  udp::socket sock(ex);
  std::string_view op;
  std::error_code ec = openThrough(sock, sl, f, *local, op);
  if (ec) return std::unexpected(attemptFailure(ec, fmt::format("listen udp {}: {}: {}", at, op, errorText(ec))));
  return sock;
}

ErrorClass Balancer::failed(Slot& sl, Family f, const std::error_code& ec, bool release) {
  if (release) Scheduler::ReleaseFor(sl, f);
  ErrorClass cls = classify(ec);
  if (cls.cooldown) S.Fail(sl, f, FailCooldown);
  return cls;
}

// ---- Balancer

Balancer::Balancer(Scheduler& s, Duration connectTimeout, Duration failCooldown, RouteNotes* n, const Pacer& p)
    : S(s),
      ConnectTimeout(connectTimeout),
      FailCooldown(failCooldown),
      notes(n != nullptr ? *n : ProcessNotes()),
      pacer(p) {}

asio::awaitable<DialResult<RawConn>> Balancer::DialTCP(std::stop_token ctx, std::string host, uint16_t port) {
  Target t(std::move(host), port);
  const Family f = t.fam;
  KeySet exclude;
  dialError pending = f == IPv6 ? dialError{RepNetworkUnreachable, MakeError("no usable IPv6 adapter")}
                                : dialError{RepGeneralFailure, MakeError("no usable network adapter")};
  for (;;) {
    SlotPtr sl = S.acquire(f, exclude);
    if (!sl) co_return std::unexpected(std::move(pending));
    exclude.insert(sl->key);
    auto conn = co_await connectThrough(*sl, f, t, ctx);
    if (conn) co_return RawConn{std::move(*conn), std::move(sl), f};
    ErrorClass cls = failed(*sl, f, conn.error().ec, true);
    dialError de{cls.rep, std::move(conn.error().err)};
    if (!cls.retry || ctx.stop_requested()) co_return std::unexpected(std::move(de));
    pending = std::move(de);
  }
}

asio::awaitable<DialResult<SlotConnPtr>> Balancer::DialPinned(std::stop_token ctx, std::string host, uint16_t port) {
  DialResult<RawConn> raw = co_await DialTCP(std::move(ctx), std::move(host), port);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  FlowPtr activity = S.track(*raw->slot, raw->fam);
  co_return std::make_unique<slotConn>(std::move(raw->sock), std::move(raw->slot), raw->fam, S, std::move(activity),
                                       pacer);
}

asio::awaitable<DialResult<SlotConnPtr>> Balancer::DialVia(std::stop_token ctx, std::string host, uint16_t port,
                                                           Route r) {
  AppMeterPtr meter = r.Meter;
  DialResult<SlotConnPtr> c = co_await dialVia(std::move(ctx), std::move(host), port, std::move(r));
  if (c) (*c)->attachMeter(std::move(meter));
  co_return c;
}

asio::awaitable<DialResult<SlotConnPtr>> Balancer::dialVia(std::stop_token ctx, std::string host, uint16_t port,
                                                           Route r) {
  if (!r.Deny.empty()) co_return std::unexpected(dialError{RepGeneralFailure, MakeError(r.Deny)});
  if (r.Adapter.empty() && r.Pool.empty() && !r.Fastest) co_return co_await DialPinned(ctx, std::move(host), port);
  const Family f = familyOf(host);
  if (!r.Pool.empty() || r.Fastest) co_return co_await dialPool(ctx, std::move(host), port, f, std::move(r));

  Target t(std::move(host), port);
  const std::vector<std::string> names = chain(r);
  Error last;
  uint8_t rep = RepNetworkUnreachable;
  for (size_t i = 0; i < names.size(); i++) {
    auto sl = S.AcquireNamed(f, names[i]);
    if (!sl) {
      last = sl.error();
      rep = RepNetworkUnreachable;
      continue;
    }
    auto conn = co_await connectThrough(**sl, f, t, ctx);
    if (conn) {
      if (i >= 1) notes.Note("failover: {}, using {} instead", last.message, Quote(names[i]));
      co_return std::make_unique<slotConn>(std::move(*conn), std::move(*sl), f, S, nullptr, pacer);
    }
    ErrorClass cls = failed(**sl, f, conn.error().ec, true);
    if ((!cls.retry && !cls.cooldown) || ctx.stop_requested()) {
      co_return std::unexpected(dialError{cls.rep, std::move(conn.error().err)});
    }
    last = std::move(conn.error().err);
    rep = cls.rep;
  }
  if (r.OnDown == OnDown::Merge) {
    notes.Note("failover: {}, balancing across all adapters", last.message);
    co_return co_await DialPinned(ctx, std::move(t.host), port);
  }
  notes.Note("blocked: {}, and the rule allows no other adapter", last.message);
  co_return std::unexpected(dialError{rep, std::move(last)});
}

namespace {

Error noPoolMember(const Route& r) {
  std::string names;
  for (const std::string& n : r.Pool) names += (names.empty() ? "" : ", ") + n;
  return Errorf("no adapter in [{}] can carry this flow", names);
}

}  // namespace

asio::awaitable<DialResult<SlotConnPtr>> Balancer::dialPool(std::stop_token ctx, std::string host, uint16_t port,
                                                            Family f, Route r) {
  Picker pick = pickFor(S, f, r);
  Target t(std::move(host), port);
  dialError pending{RepNetworkUnreachable, noPoolMember(r)};
  KeySet exclude;
  for (;;) {
    SlotPtr sl = pick(exclude);
    if (!sl) {
      if (r.OnDown == OnDown::Merge) {
        notes.Note("failover: {}, balancing across all adapters", pending.Message());
        co_return co_await DialPinned(ctx, std::move(t.host), port);
      }
      notes.Note("blocked: {}, and the rule allows no other adapter", pending.Message());
      co_return std::unexpected(std::move(pending));
    }
    exclude.insert(sl->key);
    auto conn = co_await connectThrough(*sl, f, t, ctx);
    if (conn) co_return std::make_unique<slotConn>(std::move(*conn), std::move(sl), f, S, nullptr, pacer);
    ErrorClass cls = failed(*sl, f, conn.error().ec, true);
    pending = dialError{cls.rep, std::move(conn.error().err)};
    if ((!cls.retry && !cls.cooldown) || ctx.stop_requested()) co_return std::unexpected(std::move(pending));
  }
}

Result<std::unique_ptr<slotPacketConn>> Balancer::ListenUDP(const asio::any_io_executor& ex, Family f) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  Error pending = MakeError("no usable network adapter");
  auto u = bindFirst(
      ex, f, [this, f](const KeySet& exclude) { return S.acquire(f, exclude); }, pending);
  if (!u) return Fail(std::move(pending));
  return u;
}

std::unique_ptr<slotPacketConn> Balancer::bindFirst(const asio::any_io_executor& ex, Family f, const Picker& pick,
                                                    Error& pending) {
  KeySet exclude;
  for (;;) {
    SlotPtr sl = pick(exclude);
    if (!sl) return nullptr;
    exclude.insert(sl->key);
    // A datagram socket never counts as load: the slot goes back right after the bind.
    Scheduler::ReleaseFor(*sl, f);
    auto sock = bindThrough(ex, *sl, f);
    if (sock) return std::make_unique<slotPacketConn>(std::move(*sock), std::move(sl), f, pacer);
    failed(*sl, f, sock.error().ec, false);
    pending = std::move(sock.error().err);
  }
}

Result<std::unique_ptr<slotPacketConn>> Balancer::ListenUDPVia(const asio::any_io_executor& ex, Family f,
                                                               const Route& r) {
  Result<std::unique_ptr<slotPacketConn>> u = listenUDPVia(ex, f, r);
  if (u) (*u)->attachMeter(r.Meter);
  return u;
}

Result<std::unique_ptr<slotPacketConn>> Balancer::listenUDPVia(const asio::any_io_executor& ex, Family f,
                                                               const Route& r) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  if (!r.Deny.empty()) return Fail(MakeError(r.Deny));
  if (r.Adapter.empty() && r.Pool.empty() && !r.Fastest) return ListenUDP(ex, f);
  if (!r.Pool.empty() || r.Fastest) return listenPool(ex, f, r);

  const std::vector<std::string> names = chain(r);
  Error last;
  for (size_t i = 0; i < names.size(); i++) {
    auto sl = S.AcquireNamed(f, names[i]);
    if (!sl) {
      last = sl.error();
      continue;
    }
    Scheduler::ReleaseFor(**sl, f);
    auto sock = bindThrough(ex, **sl, f);
    if (sock) {
      if (i >= 1) notes.Note("failover: {}, using {} instead", last.message, Quote(names[i]));
      return std::make_unique<slotPacketConn>(std::move(*sock), std::move(*sl), f, pacer);
    }
    failed(**sl, f, sock.error().ec, false);
    last = std::move(sock.error().err);
  }
  if (r.OnDown == OnDown::Merge) {
    notes.Note("failover: {}, balancing across all adapters", last.message);
    return ListenUDP(ex, f);
  }
  notes.Note("blocked: {}, and the rule allows no other adapter", last.message);
  return Fail(std::move(last));
}

Result<std::unique_ptr<slotPacketConn>> Balancer::listenPool(const asio::any_io_executor& ex, Family f,
                                                             const Route& r) {
  Error pending = noPoolMember(r);
  if (auto u = bindFirst(ex, f, pickFor(S, f, r), pending)) return u;
  if (r.OnDown == OnDown::Merge) {
    notes.Note("failover: {}, balancing across all adapters", pending.message);
    return ListenUDP(ex, f);
  }
  notes.Note("blocked: {}, and the rule allows no other adapter", pending.message);
  return Fail(std::move(pending));
}

// ---- Wrappers

slotConn::slotConn(tcp::socket sock_, SlotPtr sl_, Family fam_, Scheduler& s_, FlowPtr activity_, const Pacer& p)
    : sock(std::move(sock_)), sl(std::move(sl_)), fam(fam_), s(s_), pacer(p), activity(std::move(activity_)) {}

slotConn::~slotConn() {
  release();
  if (m) m->Close();
}

void slotConn::attachMeter(AppMeterPtr meter) { m = bindMeter(std::move(meter), sl->Name); }

void slotConn::release() {
  if (released.exchange(true, std::memory_order_acq_rel)) return;
  s.untrack(*sl, fam, activity);
  Scheduler::ReleaseFor(*sl, fam);
  if (m) m->Detach();
}

asio::awaitable<std::pair<size_t, std::error_code>> slotConn::Read(asio::mutable_buffer b) {
  if (checkDenied(m.get())) co_return std::pair(size_t{0}, std::error_code(FlowErrc::dataCap));
  // A capped adapter is charged in small steps, so flows sharing it interleave finely.
  b = asio::buffer(b.data(), tcpReadLimit(*sl, b.size()));
  auto [ec, n] = co_await sock.async_read_some(b, kNoThrow);
  if (n == 0) co_return std::pair(n, ec);
  if (activity) activity->bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  co_await afterTcpRead(*sl, fam, m.get(), n, pacer);
  co_return std::pair(n, ec);
}

asio::awaitable<std::pair<size_t, std::error_code>> slotConn::Write(asio::const_buffer data) {
  std::error_code ioError;
  auto write = [&](asio::const_buffer piece) -> asio::awaitable<std::pair<size_t, Error>> {
    auto [ec, n] = co_await asio::async_write(sock, piece, kNoThrow);
    ioError = ec;
    co_return std::pair(n, ec ? MakeError(errorText(ec), osCode(ec)) : Error{});
  };
  auto [n, err] = co_await meteredWrite(*sl, fam, m.get(), write, data, pacer);
  if (activity && n > 0) activity->bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  std::error_code ec = ioError;
  if (!ec && err) ec = IsDataCap(err) ? std::error_code(FlowErrc::dataCap) : std::make_error_code(std::errc::io_error);
  co_return std::pair(n, ec);
}

void slotConn::Close() {
  release();
  if (m) m->Close();
  std::error_code ignored;
  sock.close(ignored);
}

std::error_code slotConn::CloseRead() {
  release();
  std::error_code ec;
  sock.shutdown(tcp::socket::shutdown_receive, ec);
  return ec;
}

std::error_code slotConn::CloseWrite() {
  release();
  std::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  return ec;
}

slotPacketConn::slotPacketConn(udp::socket sock_, SlotPtr sl_, Family fam_, const Pacer& p)
    : sock(std::move(sock_)), sl(std::move(sl_)), fam(fam_), pacer(p) {}

slotPacketConn::~slotPacketConn() { Close(); }

void slotPacketConn::attachMeter(AppMeterPtr meter) { m = bindMeter(std::move(meter), sl->Name); }

asio::awaitable<std::tuple<size_t, udp::endpoint, std::error_code>> slotPacketConn::ReadFrom(asio::mutable_buffer b) {
  if (checkDenied(m.get())) co_return std::tuple(size_t{0}, udp::endpoint(), std::error_code(FlowErrc::dataCap));
  udp::endpoint from;
  auto [ec, n] = co_await sock.async_receive_from(b, from, kNoThrow);
  co_await afterUdpReceive(*sl, fam, m.get(), n, pacer);
  co_return std::tuple(n, from, ec);
}

asio::awaitable<std::pair<size_t, std::error_code>> slotPacketConn::WriteTo(asio::const_buffer data, udp::endpoint to) {
  if (Error e = co_await beforeUdpSend(*sl, m.get(), data.size(), pacer)) {
    co_return std::pair(size_t{0}, std::error_code(FlowErrc::dataCap));
  }
  auto [ec, n] = co_await sock.async_send_to(data, to, kNoThrow);
  countOut(*sl, fam, m.get(), n);
  co_return std::pair(n, ec);
}

void slotPacketConn::Close() {
  if (closed.exchange(true, std::memory_order_acq_rel)) return;
  if (m) m->Close();
  std::error_code ignored;
  sock.close(ignored);
}

udp::endpoint slotPacketConn::LocalAddr() const {
  std::error_code ec;
  return sock.local_endpoint(ec);
}

}  // namespace lc::engine
