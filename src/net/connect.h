#pragma once
// Connecting an outbound TCP socket, the one step of a dial that waits on the network.

#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace lc::net {

// Connects a socket that is already open (and, on Linux, non-blocking) to ep. Cancelling the
// socket's operations (a Deadline) ends the wait with operation_aborted. Linux: connect(2), a wait
// for writability and SO_ERROR, one system call fewer than Asio's own connect, which asks poll(2)
// first whether the connect has finished. Windows: Asio's connect (ConnectEx).
asio::awaitable<std::error_code> Connect(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep);

}  // namespace lc::net
