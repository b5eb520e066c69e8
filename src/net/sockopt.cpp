#include "net/sockopt.h"

namespace lc::net {

std::error_code SetTCPOptions(asio::ip::tcp::socket& sock, std::string_view& op) {
  std::error_code ec;
  op = "keep-alive";
  ec = SetKeepAlive(static_cast<nics::SocketHandle>(sock.native_handle()), KeepAlivePeriod);
  if (ec) return ec;
  op = "no-delay";
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) return ec;
  op = "non-blocking mode";
  // The user's flag, not Asio's own: with it, a direct read or write returns would_block rather
  // than waiting, and Asio's operations need no switch either.
  sock.non_blocking(true, ec);
  return ec;
}

}  // namespace lc::net
