#pragma once
// The SOCKS5 proxy mode's server (RFC 1928, CONNECT without authentication). Every accepted client
// runs on its own strand: the handshake, the balanced dial and the relay. Names are connected over
// IPv4; the reply's bound address is always 0.0.0.0:0.

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "engine/balancer.h"

namespace lc::engine {

// SOCKS5 reply codes beyond the dial failures'.
inline constexpr uint8_t RepSucceeded = 0;
inline constexpr uint8_t RepCommandNotSupported = 7;
inline constexpr uint8_t RepAddressTypeNotSupported = 8;

struct SocksOptions {
  // From the accept until the outbound connection is established, client reads and writes fail
  // once this has passed.
  Duration handshakeTimeout = std::chrono::seconds(15);
};

// Accepts clients until accepting fails (the listener was closed), each handled on its own strand;
// returns the accept error. Brief shortages of descriptors or memory are waited out.
asio::awaitable<Error> ServeSocks5(tcp::acceptor& ln, Balancer& b, SocksOptions opts = {});

// One client: the method exchange, the request, the balanced dial, the reply and the relay. Runs
// on the client socket's strand.
asio::awaitable<void> handleSocks5(Balancer& b, tcp::socket client, SocksOptions opts = {});

}  // namespace lc::engine
