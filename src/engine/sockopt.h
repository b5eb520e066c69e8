#pragma once
// Socket options that differ per OS.

#include <chrono>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "nics/nics.h"

namespace lc::engine {

// Turns TCP keep-alive on with this idle time before the first probe and between probes.
// Linux: SO_KEEPALIVE, TCP_KEEPIDLE and TCP_KEEPINTVL. Windows: SIO_KEEPALIVE_VALS.
[[nodiscard]] std::error_code SetKeepAlive(nics::SocketHandle s, std::chrono::seconds period);

// For an outbound TCP socket that binds its source address before connecting: leave the choice of
// the local port to the connect, which may reuse a port for a different destination. A bind with
// port 0 would otherwise reserve a port for the address alone, and with many connections (and
// their TIME_WAIT remains) every bind searches ever longer for a free one. Linux:
// IP_BIND_ADDRESS_NO_PORT; Windows: SO_REUSE_UNICASTPORT. Where the system lacks it, binding works
// as before.
void DeferPortChoice(nics::SocketHandle s);

// For a listener whose clients always speak first: wake the accept only once a client's first bytes
// have arrived (Linux TCP_DEFER_ACCEPT), so that accepting and reading the greeting take one
// wake-up. A client that stays silent is still accepted, after about a second. Nothing on Windows.
void DeferAccept(asio::ip::tcp::acceptor& ln);

// Opens, binds and starts a listener. Linux allows re-binding an address whose last connections
// are still in TIME_WAIT; Windows keeps its exclusive default (its SO_REUSEADDR would let another
// program take the port). On failure, the step that failed ("listen", "bind", ...) and the error.
[[nodiscard]] std::pair<std::string_view, std::error_code> ListenTCP(asio::ip::tcp::acceptor& ln,
                                                                     const asio::ip::tcp::endpoint& at);

}  // namespace lc::engine
