#include "net/connect.h"

#include <sys/socket.h>

#include <cerrno>

#include "net/coro.h"
#include "net/dial_error.h"

namespace lc::net {

asio::awaitable<std::error_code> Connect(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep) {
  const int fd = sock.native_handle();
  // A non-blocking connect goes on in the background after EINPROGRESS, and after EINTR as well.
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return std::error_code{};
  if (errno != EINPROGRESS && errno != EINTR) co_return osError(errno);
  // Writable (or an error, or a hang-up) means the connect has finished; SO_ERROR says how.
  auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_write, kNoThrow);
  if (ec) co_return ec;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return osError(errno);
  co_return err == 0 ? std::error_code{} : osError(err);
}

}  // namespace lc::net
