#include "tun/dialer.h"

#include <string_view>

#include <asio/ip/address.hpp>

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

constexpr std::string_view undecided = "too many flows are waiting for their program to be identified";

}  // namespace

DialerPtr RefusingDialer() { return std::make_shared<refusing>(); }

asio::awaitable<std::optional<dial::Route>> tunProxy::routeFor(const dial::Flow& f) {
  if (!route) co_return dial::Route{};
  co_return co_await route(f);
}

asio::awaitable<net::DialResult<dial::SlotConnPtr>> tunProxy::DialContext(std::stop_token ctx, dial::Flow f) {
  std::optional<dial::Route> decided = co_await routeFor(f);
  if (!decided) {
    co_return std::unexpected(net::dialError{net::RepGeneralFailure, MakeError(std::string(undecided)), true});
  }
  if (ctx.stop_requested()) {
    co_return std::unexpected(net::dialError{net::RepGeneralFailure, MakeError("cancelled"), true});
  }
  dial::Route r = std::move(*decided);
  net::IP host = net::Unmap(f.DstIP);
  if (f.DstPort == dial::DNSPort && !r.DNS.empty()) host = r.DNS.front();
  std::string text = net::ToAddress(host).to_string();
  co_return co_await b.DialVia(std::move(ctx), std::move(text), f.DstPort, std::move(r));
}

asio::awaitable<Result<dial::PacketConnPtr>> tunProxy::DialUDP(dial::Flow f) {
  std::optional<dial::Route> decided = co_await routeFor(f);
  if (!decided) co_return Fail(MakeError(std::string(undecided)));
  dial::Route r = std::move(*decided);
  const net::IP dst = net::Unmap(f.DstIP);
  net::IP target = dst;
  if (f.DstPort == dial::DNSPort && !r.DNS.empty()) target = net::Unmap(r.DNS.front());
  const links::Family fam = target.family == net::IPv6 ? links::IPv6 : links::IPv4;
  Result<std::unique_ptr<dial::slotPacketConn>> conn = co_await b.ListenUDPVia(fam, std::move(r));
  if (!conn) co_return Fail(std::move(conn.error()));
  // Connected to where its datagrams go, the socket hears that end's "port unreachable" (and only
  // that end's datagrams). A socket of the other family reaches an IPv4 server by its mapped form.
  asio::ip::address to = net::ToAddress(target);
  if (to.is_v4() && (*conn)->LocalAddr().address().is_v6()) {
    to = asio::ip::make_address_v6(asio::ip::v4_mapped, to.to_v4());
  }
  std::error_code ignored;
  (*conn)->socket().connect(asio::ip::udp::endpoint(to, target == dst ? f.DstPort : dial::DNSPort), ignored);
  dial::PacketConnPtr pc = std::move(*conn);
  if (target == dst) co_return pc;
  co_return dial::NewDNSRedirect(std::move(pc), net::ToAddress(dst), net::ToAddress(target));
}

}  // namespace lc::tun
