#include "support/session_bus_linux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/folders.h"
#include "base/text.h"

namespace lc::test {

namespace {

std::string findOnPath(std::string_view name) {
  // Split gives views into the text: it must outlive the loop.
  const std::string path = Getenv("PATH");
  for (std::string_view dir : Split(path, ':')) {
    std::string full = std::string(dir) + "/" + std::string(name);
    if (!dir.empty() && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

bool accepts(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = socket.string();
  if (name.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return false;
  }
  std::copy(name.begin(), name.end(), addr.sun_path);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::Start() {
  std::string daemon = findOnPath("dbus-daemon");
  if (daemon.empty()) return nullptr;
  std::unique_ptr<PrivateBus> b(new PrivateBus());
  std::filesystem::path socket = b->dir_.path() / "bus";
  b->address_ = "unix:path=" + socket.string();
  Result<Child> c =
      Child::Start(daemon, {"--session", "--nofork", "--nopidfile", "--syslog-only", "--address=" + b->address_});
  if (!c) return nullptr;
  b->daemon_.emplace(std::move(*c));
  SteadyTime end = SteadyNow() + std::chrono::seconds(10);
  // The socket's file appears when the daemon binds it, a moment before it listens: wait until a
  // connection is taken.
  while (!accepts(socket)) {
    if (SteadyNow() >= end || b->daemon_->Wait(Duration::zero())) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) b->saved_ = v;
  b->installed_ = true;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", b->address_.c_str(), 1);
  return b;
}

PrivateBus::~PrivateBus() {
  if (installed_ && saved_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
  } else if (installed_) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  daemon_.reset();
}

}  // namespace lc::test
