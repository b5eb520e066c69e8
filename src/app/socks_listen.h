#pragma once
// The socks command's -listen address: where the proxy listens, and who may reach it. The proxy asks
// for no password, so it listens on a loopback address unless the user says other machines may use
// it (-allow-lan).

#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace lc::app {

// The IPv4 endpoint of a -listen text: an IPv4 address (an IPv4-mapped IPv6 one as IPv4), a name for
// its first IPv4 address (looked up once, before anything is served), or an empty host for every
// address. Unless allowLan is set, an endpoint whose address is not a loopback one is refused: an
// empty host and 0.0.0.0 mean every address, and a name counts by the address it resolves to.
[[nodiscard]] Result<asio::ip::tcp::endpoint> SocksListenEndpoint(asio::io_context& io, std::string_view text,
                                                                  bool allowLan);

// The line printed when the proxy listens where other machines can reach it.
[[nodiscard]] std::string LanWarning(std::string_view text);

}  // namespace lc::app
