#include "net/endpoint.h"

#include <algorithm>

#include <fmt/format.h>

#include "nics/nics.h"

namespace lc::net {

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string EndpointText(const asio::ip::address& ip, uint16_t port) {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

Family familyOf(std::string_view host) {
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  if (ec || !ip.is_v6() || ip.to_v6().is_v4_mapped()) return IPv4;
  return IPv6;
}

IP FromAddress(const asio::ip::address& a) {
  IP out;
  asio::ip::address ip = nics::Unmap(a);
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    return out;
  }
  auto b = ip.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  out.family = IPv6;
  return out;
}

asio::ip::address ToAddress(const IP& ip) {
  if (ip.family == IPv6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::copy_n(ip.bytes.begin(), 4, b.begin());
  return asio::ip::address_v4(b);
}

}  // namespace lc::net
