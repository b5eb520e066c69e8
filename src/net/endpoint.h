#pragma once
// Hosts and endpoints as messages show them, and conversions between the plain address value and
// the socket library's.

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "net/ip.h"

namespace lc::net {

// "host:port", or "[host]:port" when the host contains a colon (an IPv6 literal).
[[nodiscard]] std::string JoinHostPort(std::string_view host, uint16_t port);
// "1.2.3.4:80" or "[2001:db8::1]:80".
[[nodiscard]] std::string EndpointText(const asio::ip::address& ip, uint16_t port);
[[nodiscard]] inline std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  return EndpointText(ep.address(), ep.port());
}
[[nodiscard]] inline std::string EndpointText(const asio::ip::udp::endpoint& ep) {
  return EndpointText(ep.address(), ep.port());
}

// The family of an outbound TCP connection to host: IPv6 for an IPv6 literal that is not
// IPv4-mapped, else IPv4 (names are always connected over IPv4).
[[nodiscard]] Family familyOf(std::string_view host);

// The plain value of an address (IPv4-mapped addresses in their IPv4 form), and back.
[[nodiscard]] IP FromAddress(const asio::ip::address& a);
[[nodiscard]] asio::ip::address ToAddress(const IP& ip);

}  // namespace lc::net
