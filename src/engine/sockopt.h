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

// Opens, binds and starts a listener. Linux allows re-binding an address whose last connections
// are still in TIME_WAIT; Windows keeps its exclusive default (its SO_REUSEADDR would let another
// program take the port). On failure, the step that failed ("listen", "bind", ...) and the error.
[[nodiscard]] std::pair<std::string_view, std::error_code> ListenTCP(asio::ip::tcp::acceptor& ln,
                                                                     const asio::ip::tcp::endpoint& at);

}  // namespace lc::engine
