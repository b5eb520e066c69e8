#include "net/sockopt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/dial_error.h"

namespace lc::net {

std::error_code SetKeepAlive(nics::SocketHandle s, std::chrono::seconds period) {
  return SetKeepAliveProbes(s, period, period, 0);
}

std::error_code SetKeepAliveProbes(nics::SocketHandle s, std::chrono::seconds idle, std::chrono::seconds interval,
                                   int count) {
  int fd = static_cast<int>(s);
  int on = 1;
  int idleSecs = static_cast<int>(idle.count());
  int intervalSecs = static_cast<int>(interval.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSecs, sizeof idleSecs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSecs, sizeof intervalSecs) != 0 ||
      (count > 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)) {
    return osError(errno);
  }
  return {};
}

void DeferPortChoice(nics::SocketHandle s) {
  int on = 1;
  (void)::setsockopt(static_cast<int>(s), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
}

void DeferAccept(asio::ip::tcp::acceptor& ln) {
  int seconds = 1;
  // A failure only costs the saving.
  (void)::setsockopt(ln.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

bool NoDelayForAccepted(asio::ip::tcp::acceptor& ln) {
  int on = 1;
  return ::setsockopt(ln.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// Linux takes the number as it is, up to net.core.somaxconn.
int ListenBacklog(int wanted) { return wanted; }

std::pair<std::string_view, std::error_code> ListenTCP(asio::ip::tcp::acceptor& ln, const asio::ip::tcp::endpoint& at) {
  std::error_code ec;
  ln.open(at.protocol(), ec);
  if (ec) return {"socket", ec};
  ln.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return {"setsockopt", ec};
  ln.bind(at, ec);
  if (ec) return {"bind", ec};
  ln.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {"listen", ec};
  return {"", {}};
}

}  // namespace lc::net
