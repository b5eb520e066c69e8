#include "net/sockopt.h"

// winsock2.h first: the others build on it.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include "net/dial_error.h"

namespace lc::net {

// SIO_KEEPALIVE_VALS works on every Windows version we support and turns keep-alive on with both
// times in one call (TCP_KEEPIDLE needs Windows 10 1709).
std::error_code SetKeepAlive(nics::SocketHandle s, std::chrono::seconds period) {
  return SetKeepAliveProbes(s, period, period, 0);
}

std::error_code SetKeepAliveProbes(nics::SocketHandle s, std::chrono::seconds idle, std::chrono::seconds interval,
                                   int count) {
  tcp_keepalive in{};
  in.onoff = 1;
  in.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
  in.keepaliveinterval = static_cast<ULONG>(interval.count() * 1000);
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(s), SIO_KEEPALIVE_VALS, &in, sizeof in, nullptr, 0, &returned, nullptr, nullptr) !=
      0) {
    return osError(WSAGetLastError());
  }
  // TCP_KEEPCNT (Windows 10 1703), which MinGW-w64's headers may lack; older systems keep their own.
  constexpr int kKeepCount = 16;
  DWORD n = static_cast<DWORD>(count);
  if (count > 0) {
    (void)setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, kKeepCount, reinterpret_cast<const char*>(&n), sizeof n);
  }
  return {};
}

void DeferPortChoice(nics::SocketHandle s) {
  // SO_REUSE_UNICASTPORT (Windows 10 1703), which MinGW-w64's headers do not define.
  constexpr int kReuseUnicastPort = 0x3007;
  DWORD on = 1;
  (void)setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, kReuseUnicastPort, reinterpret_cast<const char*>(&on),
                   sizeof on);
}

void DeferAccept(asio::ip::tcp::acceptor&) {}

bool NoDelayForAccepted(asio::ip::tcp::acceptor&) { return false; }

// SOMAXCONN_HINT(n) is -n; MinGW's headers lack the macro.
int ListenBacklog(int wanted) { return -wanted; }

std::pair<std::string_view, std::error_code> ListenTCP(asio::ip::tcp::acceptor& ln, const asio::ip::tcp::endpoint& at) {
  std::error_code ec;
  ln.open(at.protocol(), ec);
  if (ec) return {"socket", ec};
  ln.bind(at, ec);
  if (ec) return {"bind", ec};
  ln.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {"listen", ec};
  return {"", {}};
}

}  // namespace lc::net
