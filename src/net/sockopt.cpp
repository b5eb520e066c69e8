#include "net/sockopt.h"

#include <atomic>

#include <asio/error.hpp>

#include "base/log.h"
#include "platform/fdlimit.h"

namespace lc::net {

bool OutOfDescriptors(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
}

void NoteDescriptorShortage(const std::error_code& ec) {
  static std::atomic<bool> noted{false};
  if (!OutOfDescriptors(ec) || noted.exchange(true, std::memory_order_relaxed)) return;
  const std::optional<uint64_t> limit = platform::FileLimit();
  log::Printf("warning: out of file descriptors{}: new connections fail until others close\n",
              limit ? fmt::format(" (the limit is {})", *limit) : std::string());
}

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
