#include "net/connect.h"

#include "net/coro.h"

namespace lc::net {

asio::awaitable<std::error_code> Connect(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep) {
  auto [ec] = co_await sock.async_connect(ep, kNoThrow);
  co_return ec;
}

}  // namespace lc::net
