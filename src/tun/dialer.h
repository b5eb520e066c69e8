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

// The routing decision for one flow.
using RouteFunc = std::function<dial::Route(const dial::Flow&)>;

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
  // routeOn: where the routing callback runs (it may block, looking up the flow's process); none:
  // on the calling coroutine.
  tunProxy(dial::Balancer& b, RouteFunc route, std::optional<asio::any_io_executor> routeOn = std::nullopt)
      : b(b), route(std::move(route)), routeOn(std::move(routeOn)) {}

  // Dials the destination (the first DNS server of the route instead, for port 53) through the
  // balancer as the route decides.
  asio::awaitable<net::DialResult<dial::SlotConnPtr>> DialContext(std::stop_token ctx, dial::Flow f) override;
  // A datagram socket as the route decides; for port 53 with DNS servers in the route, wrapped so
  // that datagrams go to the first of them and its answers seem to come from the server asked.
  asio::awaitable<Result<dial::PacketConnPtr>> DialUDP(dial::Flow f) override;

  // The route for the flow; the empty Route when there is no routing callback.
  [[nodiscard]] dial::Route routeFor(const dial::Flow& f) const;

 private:
  // routeFor, on routeOn when there is one.
  asio::awaitable<dial::Route> decide(const dial::Flow& f);

  dial::Balancer& b;
  const RouteFunc route;
  const std::optional<asio::any_io_executor> routeOn;
};

}  // namespace lc::tun
