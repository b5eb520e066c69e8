#pragma once
// Socket set-up: the options every outbound socket gets, and those that differ per OS.

#include <chrono>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <asio/ip/tcp.hpp>

#include "net/dial_error.h"
#include "net/ip.h"
#include "nics/nics.h"

namespace lc::net {

// Keep-alive period of outbound TCP connections.
inline constexpr std::chrono::seconds KeepAlivePeriod{30};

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
// Turns TCP keep-alive on with the first probe after idle, then one every interval, giving up after
// count unanswered probes (0: the system's count; Windows keeps its own where it cannot be set).
[[nodiscard]] std::error_code SetKeepAliveProbes(nics::SocketHandle s, std::chrono::seconds idle,
                                                 std::chrono::seconds interval, int count);

// For a listener whose clients always speak first: wake the accept only once a client's first bytes
// have arrived (Linux TCP_DEFER_ACCEPT), so that accepting and reading the greeting take one
// wake-up. A client that stays silent is still accepted, after about a second. Nothing on Windows.
void DeferAccept(asio::ip::tcp::acceptor& ln);

// Turns no-delay on for the connections a listener accepts, where they inherit it from the
// listener (Linux), which saves a system call per connection; false where each accepted socket
// needs its own (Windows), or when the listener refused it.
[[nodiscard]] bool NoDelayForAccepted(asio::ip::tcp::acceptor& ln);

// The backlog to give listen for up to wanted connections waiting to be accepted. Windows clamps
// a plain number to about 200; its SOMAXCONN_HINT form (the negative) asks for up to 65535.
[[nodiscard]] int ListenBacklog(int wanted);

// Opens, binds and starts a listener. Linux allows re-binding an address whose last connections
// are still in TIME_WAIT; Windows keeps its exclusive default (its SO_REUSEADDR would let another
// program take the port). On failure, the step that failed ("listen", "bind", ...) and the error.
[[nodiscard]] std::pair<std::string_view, std::error_code> ListenTCP(asio::ip::tcp::acceptor& ln,
                                                                     const asio::ip::tcp::endpoint& at);

// Whether an error says the process (or the system) has run out of descriptors: EMFILE or ENFILE,
// WSAEMFILE or WSAENOBUFS.
[[nodiscard]] bool OutOfDescriptors(const std::error_code& ec);
// Says so in the log, once per process, when ec is such an error: new connections fail until others
// close, and the limit in force is named.
void NoteDescriptorShortage(const std::error_code& ec);

// The set-up every outbound socket gets: opened for the local address's family, pinned to the
// interface with this index and bound to the local address with port 0 (a TCP socket leaves the
// port to its connect). On failure, op names the step that failed.
template <class Socket>
std::error_code OpenThrough(Socket& sock, int ifIndex, const asio::ip::address& local, std::string_view& op) {
  using Protocol = typename Socket::protocol_type;
  std::error_code ec;
  op = "socket";
  sock.open(local.is_v6() ? Protocol::v6() : Protocol::v4(), ec);
  if (ec) {
    NoteDescriptorShortage(ec);
    return ec;
  }
  const auto handle = static_cast<nics::SocketHandle>(sock.native_handle());
  op = "bind to interface";
  if (Error e = nics::ForceEgress(handle, ifIndex, local.is_v6())) return osError(e.code);
  op = "bind";
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) DeferPortChoice(handle);
  sock.bind(typename Protocol::endpoint(local, 0), ec);
  return ec;
}

// The options of a connected outbound TCP socket: keep-alive every KeepAlivePeriod, no delay, and
// non-blocking mode (set now, so that Asio and a relay's kernel copy find it so). On failure, op
// names the step that failed.
[[nodiscard]] std::error_code SetTCPOptions(asio::ip::tcp::socket& sock, std::string_view& op);

}  // namespace lc::net
