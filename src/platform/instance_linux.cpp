#include "platform/instance.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/unique_fd.h"

namespace lc::platform {

namespace {

// The abstract socket address of a guard: a leading zero byte, then the name, no terminator.
socklen_t guardAddress(std::string_view name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

}  // namespace

bool HoldGuard(std::string_view name) {
  // A datagram socket: it holds the name without accepting anything, and a connect to it (below)
  // queues nothing. Close-on-exec, so that a process this one starts does not inherit the guard.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return true;
  sockaddr_un addr{};
  socklen_t len = guardAddress(name, addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return errno != EADDRINUSE;
  // Held until the process ends, when the kernel closes the socket and frees the name.
  (void)fd.release();
  return true;
}

bool GuardHeld(std::string_view name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_un addr{};
  socklen_t len = guardAddress(name, addr);
  // Connecting finds the holder without taking the name, so asking never makes a starting process
  // believe another one runs. A holder this process may not reach (a security module's refusal)
  // still holds the name.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return true;
  return errno == EACCES || errno == EPERM;
}

}  // namespace lc::platform
