#include "dial/dns_redirect.h"

#include "nics/nics.h"

namespace lc::dial {

dnsRedirect::dnsRedirect(PacketConnPtr c, const asio::ip::address& o, const asio::ip::address& t)
    : conn(std::move(c)), orig(nics::Unmap(o), DNSPort), to(nics::Unmap(t), DNSPort) {}

std::tuple<size_t, udp::endpoint, std::error_code> dnsRedirect::TryReadFrom(asio::mutable_buffer b) {
  auto [n, from, ec] = conn->TryReadFrom(b);
  if (from.port() == to.port() && nics::Unmap(from.address()) == to.address()) from = orig;
  return std::tuple(n, from, ec);
}

asio::awaitable<std::pair<size_t, std::error_code>> dnsRedirect::WriteTo(asio::const_buffer data, udp::endpoint) {
  // A socket of the other family than the server cannot reach it; sending to the mapped form lets
  // an IPv6 socket reach an IPv4 server where the system allows that.
  udp::endpoint dest = to;
  if (to.address().is_v4() && conn->LocalAddr().address().is_v6()) {
    dest = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  }
  co_return co_await conn->WriteTo(data, dest);
}

PacketConnPtr NewDNSRedirect(PacketConnPtr conn, const asio::ip::address& orig, const asio::ip::address& to) {
  return std::make_unique<dnsRedirect>(std::move(conn), orig, to);
}

}  // namespace lc::dial
