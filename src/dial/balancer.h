#pragma once
// The Balancer opens every outbound connection and datagram socket of the engine. Given a
// destination and a Route it chooses an adapter, binds the socket to that adapter's address and
// interface, connects, and on failure tries further adapters as the route allows: the next name of
// a pinned rule's failover list, another member of a pool, or (when the rule says so) any internet
// adapter. Each attempt's error is classified (net/dial_error.h); errors that show the adapter
// itself is broken put it into a cool-down. Connections come back wrapped (dial/conn.h), so that
// every byte is counted on the slot and the slot is given back exactly once.
//
// Dials are coroutines. They must run on a strand (or an io_context run by one thread): deadlines
// and the context's cancellation are delivered through the dialing coroutine's executor, so that a
// pending attempt is never touched from another thread. Choices take the scheduler's mutex
// briefly; connecting holds no lock. Name lookups run on the lookup executor, each under its own
// deadline, so that one slow answer holds up no other dial.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "dial/conn.h"
#include "dial/notes.h"
#include "dial/route.h"
#include "links/scheduler.h"
#include "links/v6.h"
#include "net/dial_error.h"
#include "shaping/rate_limit.h"

namespace lc::dial {

// A connection from DialTCP. The slot stays held (it counts as load) until the holder gives it back
// with Scheduler::ReleaseFor.
struct RawConn {
  tcp::socket sock;
  links::SlotPtr slot;
  links::Family fam = links::IPv4;
};

// Why one attempt through one adapter failed (defined where the attempts are made).
struct attemptError;

// A blocking name lookup: the IPv4 addresses of a host, or the resolver's error.
using LookupFunc = std::function<std::pair<std::vector<asio::ip::address>, std::error_code>(const std::string& host)>;
// The system resolver (getaddrinfo), IPv4 only.
[[nodiscard]] std::pair<std::vector<asio::ip::address>, std::error_code> SystemLookup(const std::string& host);

struct BalancerOptions {
  Duration connectTimeout = std::chrono::seconds(8);  // of an outbound TCP attempt that is the walk's last chance
  // Of an outbound TCP attempt after which another adapter may still be tried: an adapter that
  // silently drops everything must not use up the whole dial before the next one gets its turn.
  Duration attemptTimeout = std::chrono::seconds(3);
  Duration failCooldown = std::chrono::seconds(15);  // given to an adapter after a failure that points at it
  RouteNotes* notes = nullptr;                       // where failover notes go; null: the process-wide table
  const shaping::Pacer* pacer = nullptr;             // how the wrappers wait; null: SystemPacer
  // Where name lookups run (the blocking pool); none: a small pool of the process's own.
  std::optional<asio::any_io_executor> lookups{};
  LookupFunc lookup{};  // empty: SystemLookup
};

class Balancer {
 public:
  // The scheduler, the notes and the pacer must outlive the balancer and its connections.
  explicit Balancer(links::Scheduler& s, BalancerOptions opts = {});
  // Lookups still running on the lookup threads then answer no one.
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  [[nodiscard]] links::Scheduler& SlotScheduler() const { return s_; }
  [[nodiscard]] Duration ConnectTimeout() const { return connectTimeout_; }
  [[nodiscard]] Duration AttemptTimeout() const { return attemptTimeout_; }
  [[nodiscard]] Duration FailCooldown() const { return failCooldown_; }

  // The IPv6 mode (the -ipv6 option), read without locks.
  [[nodiscard]] links::V6Policy& V6() { return v6mode; }
  [[nodiscard]] const links::V6Policy& V6() const { return v6mode; }

  // Balanced connection over the internet adapters, retrying on other adapters as the error class
  // allows. On success the slot stays held.
  asio::awaitable<net::DialResult<RawConn>> DialTCP(std::stop_token ctx, std::string host, uint16_t port);
  // DialTCP, tracked on its slot and wrapped: the path of flows that go to all adapters.
  asio::awaitable<net::DialResult<SlotConnPtr>> DialBalanced(std::stop_token ctx, std::string host, uint16_t port);
  // A connection as the route decides, metered for the route's program.
  asio::awaitable<net::DialResult<SlotConnPtr>> DialVia(std::stop_token ctx, std::string host, uint16_t port, Route r);

  // A balanced datagram socket of the family, on the calling coroutine's executor. A failed bind
  // moves on to the next adapter.
  asio::awaitable<Result<std::unique_ptr<slotPacketConn>>> ListenUDP(links::Family f);
  // A datagram socket as the route decides, metered for the route's program.
  asio::awaitable<Result<std::unique_ptr<slotPacketConn>>> ListenUDPVia(links::Family f, Route r);

 private:
  struct Target;
  template <class Conn>
  struct Walked;

  // The failover walk over the adapters a route allows, the same for every kind of attempt: the
  // balanced choice (no Adapter, Pool or Fastest), the route's picker (Pool or Fastest), or the
  // chain (Adapter, then Failover) by name. attempt(slot, more) tries one held slot; more says
  // whether another adapter may still follow it. A TCP walk stops at an error whose class allows no
  // other adapter; a datagram walk moves on after every failure and gives each slot back before its
  // attempt (a datagram socket never counts as load). ex: the caller's executor, where probes of
  // suspected adapters start.
  template <class Conn, class Attempt>
  asio::awaitable<net::DialResult<Walked<Conn>>> walk(const asio::any_io_executor& ex, links::Family f, const Route& r,
                                                      bool datagram, std::stop_token ctx, Attempt& attempt);

  // Whether another adapter could follow sl in r's walk, as things stand now: a later chain entry
  // (of later) or pool member that a choice would give, any other internet adapter for the balanced
  // choice, or the merge after the rule's own adapters. tried: the adapters tried before sl.
  [[nodiscard]] bool mayFollow(links::Family f, const Route& r, std::span<const std::string> later,
                               const links::KeySet& tried, const links::Slot& sl) const;
  // One connection attempt through the slot (which stays held; the caller gives it back on failure),
  // within limit.
  asio::awaitable<std::expected<tcp::socket, attemptError>> connectThrough(const links::Slot& sl, links::Family f,
                                                                           Target& t, std::stop_token ctx,
                                                                           Duration limit);
  // One bind through the slot.
  [[nodiscard]] std::expected<udp::socket, attemptError> bindThrough(const asio::any_io_executor& ex,
                                                                     const links::Slot& sl, links::Family f);
  // Looks host up over IPv4 on the lookup executor until the deadline.
  asio::awaitable<std::pair<std::vector<tcp::endpoint>, std::error_code>> lookup4(
      const std::string& host, uint16_t port, std::chrono::steady_clock::time_point deadline, std::stop_token ctx);
  // Gives a failed attempt's slot back (when release is set), classifies the error and starts the
  // adapter's cool-down when the class calls for one, or (on ex) a probe when it only hints at it.
  net::ErrorClass failed(const links::SlotPtr& sl, links::Family f, const std::error_code& ec, bool release,
                         const asio::any_io_executor& ex);

  links::Scheduler& s_;
  const Duration connectTimeout_;
  const Duration attemptTimeout_;
  const Duration failCooldown_;
  RouteNotes& notes;
  const shaping::Pacer& pacer;
  const asio::any_io_executor lookups_;
  const LookupFunc lookup_;
  // Whether a finished lookup may still post its answer to the dialing context: closed when the
  // balancer ends, before the contexts it dials on do.
  struct LookupGate {
    std::mutex mu;
    bool open = true;
  };
  const std::shared_ptr<LookupGate> gate_ = std::make_shared<LookupGate>();
  links::V6Policy v6mode;
};

}  // namespace lc::dial
