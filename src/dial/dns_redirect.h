#pragma once
// DNS redirection for a program whose rule names its own DNS servers. The captured flow still
// expects its answers from the server it asked, so its outbound datagram socket is wrapped: every
// datagram goes to the replacement server, and datagrams from that server are reported as coming
// from the server that was asked.

#include <memory>

#include <asio/ip/address.hpp>

#include "dial/conn.h"

namespace lc::dial {

// Both servers on port 53.
inline constexpr uint16_t DNSPort = 53;

class dnsRedirect final : public PacketConn {
 public:
  // orig: the address the program asked; to: the replacement server. IPv4-mapped IPv6 addresses
  // are held in their 4-byte form.
  dnsRedirect(PacketConnPtr conn, const asio::ip::address& orig, const asio::ip::address& to);

  asio::awaitable<std::error_code> WaitRead() override { return conn->WaitRead(); }
  // Reads one datagram; a sender equal to the replacement server on port 53 (an IPv4 address and
  // its IPv4-mapped form are equal) is reported as the server that was asked.
  std::tuple<size_t, udp::endpoint, std::error_code> TryReadFrom(asio::mutable_buffer b) override;
  asio::awaitable<void> AfterRead(size_t n) override { return conn->AfterRead(n); }
  // Sends to the replacement server, whatever the destination given.
  asio::awaitable<std::pair<size_t, std::error_code>> WriteTo(asio::const_buffer data, udp::endpoint to) override;
  void Close() override { conn->Close(); }
  [[nodiscard]] udp::endpoint LocalAddr() const override { return conn->LocalAddr(); }

  [[nodiscard]] const udp::endpoint& Orig() const { return orig; }
  [[nodiscard]] const udp::endpoint& To() const { return to; }

 private:
  PacketConnPtr conn;
  udp::endpoint orig;  // the requested server, port 53
  udp::endpoint to;    // the replacement server, port 53
};

// NewDNSRedirect: the redirecting socket over conn.
[[nodiscard]] PacketConnPtr NewDNSRedirect(PacketConnPtr conn, const asio::ip::address& orig,
                                           const asio::ip::address& to);

}  // namespace lc::dial
