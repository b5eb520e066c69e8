#include "tun/dialer.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>

#include "dial/dns_redirect.h"
#include "net/endpoint.h"

namespace lc::tun {

namespace {

class refusing final : public Dialer {
 public:
  asio::awaitable<net::DialResult<dial::SlotConnPtr>> DialContext(std::stop_token, dial::Flow) override {
    co_return std::unexpected(net::dialError{net::RepGeneralFailure, MakeError("routing is off")});
  }
  asio::awaitable<Result<dial::PacketConnPtr>> DialUDP(dial::Flow) override {
    co_return Fail(MakeError("routing is off"));
  }
};

// The route of f, computed where this coroutine runs.
asio::awaitable<dial::Route> routeHere(const tunProxy* p, dial::Flow f) { co_return p->routeFor(f); }

}  // namespace

DialerPtr RefusingDialer() { return std::make_shared<refusing>(); }

dial::Route tunProxy::routeFor(const dial::Flow& f) const { return route ? route(f) : dial::Route{}; }

asio::awaitable<dial::Route> tunProxy::decide(const dial::Flow& f) {
  if (!route) co_return dial::Route{};
  if (!routeOn) co_return routeFor(f);
  // The answer comes back on this coroutine's executor.
  asio::awaitable<dial::Route> there = routeHere(this, f);
  dial::Route r = co_await asio::co_spawn(*routeOn, std::move(there), asio::use_awaitable);
  co_return r;
}

asio::awaitable<net::DialResult<dial::SlotConnPtr>> tunProxy::DialContext(std::stop_token ctx, dial::Flow f) {
  dial::Route r = co_await decide(f);
  net::IP host = net::Unmap(f.DstIP);
  if (f.DstPort == dial::DNSPort && !r.DNS.empty()) host = r.DNS.front();
  std::string text = net::ToAddress(host).to_string();
  co_return co_await b.DialVia(std::move(ctx), std::move(text), f.DstPort, std::move(r));
}

asio::awaitable<Result<dial::PacketConnPtr>> tunProxy::DialUDP(dial::Flow f) {
  dial::Route r = co_await decide(f);
  const net::IP dst = net::Unmap(f.DstIP);
  net::IP target = dst;
  if (f.DstPort == dial::DNSPort && !r.DNS.empty()) target = net::Unmap(r.DNS.front());
  const links::Family fam = target.family == net::IPv6 ? links::IPv6 : links::IPv4;
  Result<std::unique_ptr<dial::slotPacketConn>> conn = co_await b.ListenUDPVia(fam, std::move(r));
  if (!conn) co_return Fail(std::move(conn.error()));
  dial::PacketConnPtr pc = std::move(*conn);
  if (target == dst) co_return pc;
  co_return dial::NewDNSRedirect(std::move(pc), net::ToAddress(dst), net::ToAddress(target));
}

}  // namespace lc::tun
