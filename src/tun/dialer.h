#pragma once
// The outbound side of captured flows. The packet path asks its current dialer for the outbound
// connection of every flow it captures; while routing is on that is a proxy over the balancer and
// the routing callback, while it is off a dialer that refuses everything.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "dial/balancer.h"
#include "dial/conn.h"
#include "dial/flow.h"
#include "dial/route.h"
#include "net/dial_error.h"

namespace lc::tun {

// The routing decision for one flow, made on the flow's own executor without blocking it (it may
// wait, on a timer, for the flow's owner to be found). None: the flow was given up undecided (too
// many flows waited for a decision) and is dropped without an answer.
using RouteFunc = std::function<asio::awaitable<std::optional<dial::Route>>(dial::Flow)>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // The outbound connection of a captured TCP flow; ctx carries the caller's deadline.
  virtual asio::awaitable<net::DialResult<dial::SlotConnPtr>> DialContext(std::stop_token ctx, dial::Flow f) = 0;
  // The outbound datagram socket of a captured UDP flow, on the calling coroutine's executor.
  virtual asio::awaitable<Result<dial::PacketConnPtr>> DialUDP(dial::Flow f) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// The dialer while routing is off: every flow is refused, so the program sees its connection closed
// and its datagrams unanswered.
[[nodiscard]] DialerPtr RefusingDialer();

// The dialer while routing is on.
class tunProxy final : public Dialer {
 public:
  tunProxy(dial::Balancer& b, RouteFunc route) : b(b), route(std::move(route)) {}

  // Dials the destination (the first DNS server of the route instead, for port 53) through the
  // balancer as the route decides. A flow given up undecided fails with no answer for its program.
  asio::awaitable<net::DialResult<dial::SlotConnPtr>> DialContext(std::stop_token ctx, dial::Flow f) override;
  // A datagram socket as the route decides, connected to the destination (so that its "port
  // unreachable" is reported); for port 53 with DNS servers in the route, connected to the first of
  // them instead and wrapped so that its answers seem to come from the server asked.
  asio::awaitable<Result<dial::PacketConnPtr>> DialUDP(dial::Flow f) override;

 private:
  // The route for the flow: the routing callback's, or the empty Route when there is none.
  asio::awaitable<std::optional<dial::Route>> routeFor(const dial::Flow& f);

  dial::Balancer& b;
  const RouteFunc route;
};

}  // namespace lc::tun
