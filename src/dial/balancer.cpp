// Outbound connections and failover.
//
// Every attempt goes through one slot: the socket is opened, pinned to the slot's interface, bound
// to the slot's address (the port left for the connect to choose), given keep-alive and no-delay,
// and connected within its time limit, which a deadline on the socket's strand enforces: the
// attempt timeout when another adapter may still follow (an adapter that silently drops everything
// must not use up the dial before the next gets its turn), the connect timeout for the walk's last
// chance. An attempt that timed out, like a remote "network unreachable", has its adapter probed at
// once; the cool-down follows only if the probe fails too. A name is looked up once per dial, over
// IPv4, on the lookup executor; the lookup counts against the first attempt's time limit and, when
// that passes first, is left to finish on its own. When a name gives several addresses they are
// tried in order, each with its share of the time left (at least 2 seconds), and the first error is
// reported.
//
// One walk serves every dial and every datagram socket; what differs is where its adapters come
// from:
//   balanced  the balanced choice over the internet adapters, excluding those already tried;
//   picker    the route's picker (pool members or internet adapters, fastest or balanced), never
//             an adapter that is down or cooling;
//   chain     the route's pinned adapter, then its failover names, each by name.
// The picker and the chain end, when every allowed adapter failed, either in a refusal or (OnDown
// Merge) in a balanced walk over all internet adapters, with a note either way.

#include "dial/balancer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "base/value_text.h"
#include "dial/pick.h"
#include "net/connect.h"
#include "net/coro.h"
#include "net/deadline.h"
#include "net/endpoint.h"
#include "net/sockopt.h"

namespace lc::dial {

using links::Family;
using links::IPv4;
using links::IPv6;
using links::KeySet;
using links::Scheduler;
using links::Slot;
using links::SlotPtr;
using net::dialError;
using net::DialResult;
using net::ErrorClass;
using net::FlowErrc;
using net::kNoThrow;

struct attemptError {
  std::error_code ec;
  Error err;
};

namespace {

using Steady = std::chrono::steady_clock;
// The least time an address of several gets before the next is tried.
constexpr Duration kMinAddressShare = std::chrono::seconds(2);

std::string_view familyWord(Family f) { return f == IPv6 ? "IPv6" : "IPv4"; }

attemptError attemptFailure(std::error_code ec, std::string message) {
  return attemptError{ec, MakeError(std::move(message), net::osCode(ec))};
}

Error noPoolMember(const Route& r) {
  std::string names;
  for (const std::string& n : r.Pool) names += (names.empty() ? "" : ", ") + n;
  return Errorf("no adapter in [{}] can carry this flow", names);
}

// The lookups of balancers that were given no executor for them.
asio::any_io_executor defaultLookups() {
  static asio::thread_pool pool(4);
  return pool.get_executor();
}

}  // namespace

std::pair<std::vector<asio::ip::address>, std::error_code> SystemLookup(const std::string& host) {
  // A synchronous lookup calls the system resolver on this thread; the context only owns the
  // resolver's service and never runs.
  static asio::io_context owner;
  tcp::resolver resolver(owner);
  std::error_code ec;
  auto results = resolver.resolve(tcp::v4(), host, "", asio::ip::resolver_base::numeric_service, ec);
  std::vector<asio::ip::address> out;
  if (!ec) {
    for (const auto& entry : results) out.push_back(entry.endpoint().address());
  }
  return {std::move(out), ec};
}

// ---- The destination of one dial

struct Balancer::Target {
  // The host is parsed once, for its family (as net::familyOf decides it) and its address.
  Target(std::string h, uint16_t p) : host(std::move(h)), port(p) {
    std::error_code ec;
    asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) return;
    if (ip.is_v6() && !ip.to_v6().is_v4_mapped()) fam = IPv6;
    endpoints.emplace_back(nics::Unmap(ip), port);
    resolved = true;
  }

  std::string host;
  uint16_t port;
  Family fam = IPv4;
  bool resolved = false;  // endpoints holds the addresses (a literal, or a finished lookup)
  std::vector<tcp::endpoint> endpoints;
};

// What a walk gives: the attempt's result, its slot, and whether it came from the balanced choice
// (a connection over all adapters is tracked).
template <class Conn>
struct Balancer::Walked {
  Conn conn;
  SlotPtr slot;
  bool balanced = false;
};

// ---- Name lookups

asio::awaitable<std::pair<std::vector<tcp::endpoint>, std::error_code>> Balancer::lookup4(const std::string& host,
                                                                                          uint16_t port,
                                                                                          Steady::time_point deadline,
                                                                                          std::stop_token ctx) {
  // The lookup's result comes back to this coroutine's executor; the record lives until both the
  // lookup and the wait are done with it, so either may finish first.
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;  // expires at the deadline; cancelled when the lookup ends
    bool done = false;
    std::error_code ec;
    std::vector<asio::ip::address> addresses;
  };
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<Pending>(ex);
  p->wake.expires_at(deadline);
  // The lookup thread holds the record only weakly: the timer must end on its own context, never
  // on a lookup thread after that context is gone.
  std::weak_ptr<Pending> weak = p;
  asio::post(lookups_, [weak, host, ex, gate = gate_, lookup = lookup_] {
    auto [addresses, ec] = lookup(host);
    std::lock_guard<std::mutex> open(gate->mu);
    if (!gate->open) return;
    asio::post(ex, [weak, addresses = std::move(addresses), ec]() mutable {
      std::shared_ptr<Pending> p = weak.lock();
      if (!p) return;  // the dial gave up waiting
      p->done = true;
      p->ec = ec;
      p->addresses = std::move(addresses);
      p->wake.cancel();
    });
  });
  {
    net::Deadline stop(p->wake, Steady::duration::max(), ctx);
    co_await p->wake.async_wait(kNoThrow);
  }
  if (!p->done) {
    co_return std::pair(std::vector<tcp::endpoint>{},
                        std::error_code(ctx.stop_requested() ? FlowErrc::cancelled : FlowErrc::deadline));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const asio::ip::address& a : p->addresses) {
    if (a.is_v4()) endpoints.emplace_back(a, port);
  }
  if (!p->ec && endpoints.empty()) p->ec = FlowErrc::noAddress;
  co_return std::pair(std::move(endpoints), p->ec);
}

// ---- Attempts

asio::awaitable<std::expected<tcp::socket, attemptError>> Balancer::connectThrough(const Slot& sl, Family f, Target& t,
                                                                                   std::stop_token ctx,
                                                                                   Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  const Steady::time_point deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(limit);
  // Texts for messages are made only when an attempt fails: a successful dial formats nothing.
  auto remote = [&t] { return net::JoinHostPort(t.host, t.port); };
  // "connect to 203.0.113.5:443 through Wi-Fi": where a failed attempt went, and how.
  auto attempt = [&sl](const std::string& to) {
    return fmt::format("connect to {} through {}", to, Printable(sl.Name));
  };

  if (ctx.stop_requested()) {
    co_return std::unexpected(attemptFailure(FlowErrc::cancelled, fmt::format("{}: cancelled", attempt(remote()))));
  }
  std::optional<asio::ip::address> local = sl.ip(f);
  if (!local) {
    co_return std::unexpected(
        attemptFailure(net::addressNotAvailable(),
                       fmt::format("{}: the adapter has no {} address", attempt(remote()), familyWord(f))));
  }
  if (!t.resolved) {
    auto [endpoints, ec] = co_await lookup4(t.host, t.port, deadline, ctx);
    if (ec) {
      const std::string why = ec == FlowErrc::deadline ? "timed out after " + DurationWords(limit) : net::errorText(ec);
      co_return std::unexpected(attemptFailure(ec, fmt::format("look up {}: {}", Printable(t.host), why)));
    }
    t.endpoints = std::move(endpoints);
    t.resolved = true;
  }

  std::optional<attemptError> first;
  for (size_t i = 0; i < t.endpoints.size(); i++) {
    const tcp::endpoint& ep = t.endpoints[i];
    auto target = [&ep] { return net::EndpointText(ep); };
    Duration left = deadline - Steady::now();
    if (left <= Duration::zero()) {
      if (!first) {
        first = attemptFailure(FlowErrc::deadline,
                               fmt::format("{}: timed out after {}", attempt(target()), DurationWords(limit)));
      }
      break;
    }
    Duration share = std::min(left, std::max(left / static_cast<int64_t>(t.endpoints.size() - i), kMinAddressShare));

    tcp::socket sock(ex);
    std::string_view op;
    std::error_code ec = net::OpenThrough(sock, sl.Index.load(std::memory_order_relaxed), *local, op);
    if (!ec) ec = net::SetTCPOptions(sock, op);
    if (ec) {
      // A local step failed: every further address would fail the same way.
      co_return std::unexpected(attemptFailure(
          ec, fmt::format("{}: {} on {}: {}", attempt(target()), op, local->to_string(), net::errorText(ec))));
    }

    net::Deadline::Why why = net::Deadline::Why::None;
    {
      net::Deadline watch(sock, std::chrono::duration_cast<Steady::duration>(share), ctx);
      ec = co_await net::Connect(sock, ep);
      why = watch.Disarm();
    }
    if (!ec) co_return std::move(sock);
    if (why == net::Deadline::Why::Stopped) {
      co_return std::unexpected(attemptFailure(FlowErrc::cancelled, fmt::format("{}: cancelled", attempt(target()))));
    }
    if (why == net::Deadline::Why::Expired) {
      if (!first) {
        first = attemptFailure(FlowErrc::deadline,
                               fmt::format("{}: timed out after {}", attempt(target()), DurationWords(share)));
      }
      continue;
    }
    if (!first) first = attemptFailure(ec, fmt::format("{}: {}", attempt(target()), net::errorText(ec)));
  }
  if (!first)
    first = attemptFailure(FlowErrc::noAddress, fmt::format("look up {}: no IPv4 address", Printable(t.host)));
  co_return std::unexpected(std::move(*first));
}

std::expected<udp::socket, attemptError> Balancer::bindThrough(const asio::any_io_executor& ex, const Slot& sl,
                                                               Family f) {
  std::optional<asio::ip::address> local = sl.ip(f);
  if (!local) {
    return std::unexpected(attemptFailure(
        net::addressNotAvailable(),
        fmt::format("open a UDP socket through {}: the adapter has no {} address", Printable(sl.Name), familyWord(f))));
  }
  udp::socket sock(ex);
  std::string_view op;
  std::error_code ec = net::OpenThrough(sock, sl.Index.load(std::memory_order_relaxed), *local, op);
  if (ec) {
    return std::unexpected(
        attemptFailure(ec, fmt::format("open a UDP socket through {}: {} on {}: {}", Printable(sl.Name), op,
                                       local->to_string(), net::errorText(ec))));
  }
  return sock;
}

ErrorClass Balancer::failed(const SlotPtr& sl, Family f, const std::error_code& ec, bool release,
                            const asio::any_io_executor& ex) {
  if (release) Scheduler::ReleaseFor(*sl, f);
  ErrorClass cls = net::classify(ec);
  if (cls.cooldown) {
    s_.Fail(*sl, f, failCooldown_);
  } else if (cls.probe) {
    s_.Suspect(sl, f, failCooldown_, ex);
  }
  return cls;
}

// ---- The walk

bool Balancer::mayFollow(Family f, const Route& r, std::span<const std::string> later, const KeySet& tried,
                         const Slot& sl) const {
  const bool balanced = r.Adapter.empty() && r.Pool.empty() && !r.Fastest;
  if (!balanced && r.OnDown == OnDown::Merge) return true;
  KeySet after = tried;
  after.insert(sl.key);
  if (balanced) return s_.HasOther(f, after);
  if (!r.Pool.empty() || r.Fastest) {
    const links::SlotFilter filter = r.Pool.empty() ? Scheduler::internetAllow() : Scheduler::poolAllow(r.Pool);
    return s_.HasOther(f, after, &filter);
  }
  if (later.empty()) return false;
  const links::SlotFilter rest = Scheduler::poolAllow(std::vector<std::string>(later.begin(), later.end()));
  return s_.HasOther(f, after, &rest);
}

template <class Conn, class Attempt>
asio::awaitable<DialResult<Balancer::Walked<Conn>>> Balancer::walk(const asio::any_io_executor& ex, Family f,
                                                                   const Route& r, bool datagram, std::stop_token ctx,
                                                                   Attempt& attempt) {
  enum class Source { Balanced, Picker, Chain };
  const Source src = r.Adapter.empty() && r.Pool.empty() && !r.Fastest ? Source::Balanced
                     : !r.Pool.empty() || r.Fastest                    ? Source::Picker
                                                                       : Source::Chain;
  Picker pick;
  std::vector<std::string> names;
  if (src == Source::Picker) pick = pickFor(s_, f, r);
  if (src == Source::Chain) names = chain(r);
  // The error the walk ends with: the last failure, or until there is one, that no adapter was
  // left. The latter is made only when needed, so that a dial that succeeds at once formats nothing.
  std::optional<dialError> last;
  auto pending = [&]() -> dialError& {
    if (last) return *last;
    switch (src) {
      case Source::Balanced:
        return last.emplace(f == IPv6 && !datagram
                                ? dialError{net::RepNetworkUnreachable, MakeError("no usable IPv6 adapter")}
                                : dialError{net::RepGeneralFailure, MakeError("no usable network adapter")});
      case Source::Picker:
        return last.emplace(dialError{net::RepNetworkUnreachable, noPoolMember(r)});
      case Source::Chain:
        break;
    }
    return last.emplace(dialError{net::RepNetworkUnreachable, Error{}});
  };

  KeySet exclude;  // the adapters tried so far, added after each failure
  for (size_t next = 0;;) {
    SlotPtr sl;
    size_t at = next;
    if (src == Source::Chain) {
      if (next == names.size()) break;
      next++;
      auto named = s_.AcquireNamed(f, names[at]);
      if (!named) {
        last = dialError{net::RepNetworkUnreachable, named.error()};
        continue;
      }
      sl = std::move(*named);
    } else {
      sl = src == Source::Balanced ? s_.acquire(f, exclude) : pick(exclude);
      if (!sl) break;
    }
    if (datagram) Scheduler::ReleaseFor(*sl, f);

    const bool more =
        !datagram &&
        mayFollow(f, r, src == Source::Chain ? std::span(names).subspan(at + 1) : std::span<const std::string>{},
                  exclude, *sl);
    auto got = co_await attempt(*sl, more);
    if (got) {
      if (src == Source::Chain && at >= 1) {
        notes.Note("failover: {}, using {} instead", pending().Message(), Quote(names[at]));
      }
      co_return Walked<Conn>{std::move(*got), std::move(sl), src == Source::Balanced};
    }
    if (src != Source::Chain) exclude.insert(sl->key);
    ErrorClass cls = failed(sl, f, got.error().ec, !datagram, ex);
    last = dialError{cls.rep, std::move(got.error().err), net::IsTimeout(got.error().ec)};
    if (!datagram && (!(cls.retry || cls.cooldown) || ctx.stop_requested())) {
      co_return std::unexpected(std::move(*last));
    }
  }

  if (src == Source::Balanced) co_return std::unexpected(std::move(pending()));
  if (r.OnDown == OnDown::Merge) {
    notes.Note("failover: {}, balancing across all adapters", pending().Message());
    const Route all;  // named: GCC 12 mishandles temporaries inside co_await expressions
    co_return co_await walk<Conn>(ex, f, all, datagram, ctx, attempt);
  }
  notes.Note("blocked: {}, and the rule allows no other adapter", pending().Message());
  co_return std::unexpected(std::move(pending()));
}

// ---- Balancer

Balancer::Balancer(Scheduler& s, BalancerOptions opts)
    : s_(s),
      connectTimeout_(opts.connectTimeout),
      attemptTimeout_(std::min(opts.attemptTimeout, opts.connectTimeout)),
      failCooldown_(opts.failCooldown),
      notes(opts.notes != nullptr ? *opts.notes : ProcessNotes()),
      pacer(opts.pacer != nullptr ? *opts.pacer : shaping::SystemPacer()),
      lookups_(opts.lookups ? *opts.lookups : defaultLookups()),
      lookup_(opts.lookup ? std::move(opts.lookup) : LookupFunc(SystemLookup)) {}

Balancer::~Balancer() {
  std::lock_guard<std::mutex> closing(gate_->mu);
  gate_->open = false;
}

asio::awaitable<DialResult<RawConn>> Balancer::DialTCP(std::stop_token ctx, std::string host, uint16_t port) {
  Target t(std::move(host), port);
  auto attempt = [&](const Slot& sl, bool more) {
    return connectThrough(sl, t.fam, t, ctx, more ? attemptTimeout_ : connectTimeout_);
  };
  const Route all;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto w = co_await walk<tcp::socket>(ex, t.fam, all, false, ctx, attempt);
  if (!w) co_return std::unexpected(std::move(w.error()));
  co_return RawConn{std::move(w->conn), std::move(w->slot), t.fam};
}

asio::awaitable<DialResult<SlotConnPtr>> Balancer::DialBalanced(std::stop_token ctx, std::string host, uint16_t port) {
  Route all;
  co_return co_await DialVia(std::move(ctx), std::move(host), port, std::move(all));
}

asio::awaitable<DialResult<SlotConnPtr>> Balancer::DialVia(std::stop_token ctx, std::string host, uint16_t port,
                                                           Route r) {
  if (!r.Deny.empty()) co_return std::unexpected(dialError{net::RepGeneralFailure, MakeError(r.Deny)});
  Target t(std::move(host), port);
  auto attempt = [&](const Slot& sl, bool more) {
    return connectThrough(sl, t.fam, t, ctx, more ? attemptTimeout_ : connectTimeout_);
  };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto w = co_await walk<tcp::socket>(ex, t.fam, r, false, ctx, attempt);
  if (!w) co_return std::unexpected(std::move(w.error()));
  // Connections over all adapters are tracked, so that idle ones stop counting as load; a pinned
  // or pool connection counts the whole time it is held.
  links::FlowPtr activity = w->balanced ? s_.track(*w->slot, t.fam) : nullptr;
  auto c = std::make_unique<slotConn>(std::move(w->conn), std::move(w->slot), t.fam, s_, std::move(activity), pacer);
  c->attachMeter(std::move(r.Meter));
  co_return c;
}

asio::awaitable<Result<std::unique_ptr<slotPacketConn>>> Balancer::ListenUDP(Family f) {
  Route all;
  co_return co_await ListenUDPVia(f, std::move(all));
}

asio::awaitable<Result<std::unique_ptr<slotPacketConn>>> Balancer::ListenUDPVia(Family f, Route r) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  if (!r.Deny.empty()) co_return Fail(MakeError(r.Deny));
  auto ex = co_await asio::this_coro::executor;
  auto attempt = [&](const Slot& sl, bool) -> asio::awaitable<std::expected<udp::socket, attemptError>> {
    co_return bindThrough(ex, sl, f);
  };
  auto w = co_await walk<udp::socket>(ex, f, r, true, {}, attempt);
  if (!w) co_return Fail(std::move(w.error().err));
  auto u = std::make_unique<slotPacketConn>(std::move(w->conn), std::move(w->slot), f, pacer);
  u->attachMeter(std::move(r.Meter));
  co_return u;
}

}  // namespace lc::dial
