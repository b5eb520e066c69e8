#include "platform/taskbar.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/folders.h"
#include "base/unique_fd.h"
#include "platform/dbus.h"

namespace lc::platform {

namespace {

using namespace std::chrono_literals;

// The tray icons of the desktop's panel are shown by a StatusNotifier host, which registers with
// the watcher service; the watcher's property says whether one has.
constexpr std::string_view kWatcher = "org.kde.StatusNotifierWatcher";
constexpr std::string_view kWatcherPath = "/StatusNotifierWatcher";
constexpr std::string_view kHostRegistered = "IsStatusNotifierHostRegistered";

// One connection to the session bus, used from one thread.
class Bus {
 public:
  // Connects and authenticates as this process's user; nothing when there is no bus to talk to.
  static std::optional<Bus> Open(const dbus::Address& a, SteadyTime deadline) {
    Bus b;
    b.fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!b.fd_.valid()) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t off = a.abstract ? 1 : 0;
    if (a.path.size() + off >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path + off, a.path.data(), a.path.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + a.path.size() + (a.abstract ? 0 : 1));
    if (::connect(b.fd_.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return std::nullopt;
    b.deadline_ = deadline + 5s;
    // The EXTERNAL mechanism: the bus checks the socket's credentials against the user ID sent
    // as hex-encoded decimal text.
    std::string uid = std::to_string(::geteuid()), hex;
    for (char c : uid) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    if (!b.send(std::string("\0AUTH EXTERNAL ", 15) + hex + "\r\n")) return std::nullopt;
    std::optional<std::string> line = b.readLine();
    if (!line || line->rfind("OK ", 0) != 0) return std::nullopt;
    if (!b.send("BEGIN\r\n")) return std::nullopt;
    std::optional<dbus::Message> hello = b.call(dbus::Hello(b.next()));
    if (!hello || hello->type != dbus::Type::MethodReturn) return std::nullopt;
    return b;
  }

  uint32_t next() { return ++serial_; }

  // Sends a method call and returns its reply (a return or an error), skipping signals and other
  // traffic; nothing when the bus went away or did not answer in time.
  std::optional<dbus::Message> call(const dbus::Message& m) {
    if (!send(dbus::Encode(m))) return std::nullopt;
    for (;;) {
      std::optional<dbus::Message> in = read();
      if (!in) return std::nullopt;
      if (in->replySerial == m.serial && (in->type == dbus::Type::MethodReturn || in->type == dbus::Type::Error)) {
        return in;
      }
    }
  }

  void extend(SteadyTime deadline) { deadline_ = deadline; }

 private:
  Bus() = default;

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more bytes into buf_ before the deadline.
  bool fill() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyNow()).count();
    if (left <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  std::optional<std::string> readLine() {
    for (;;) {
      size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      if (buf_.size() > 4096 || !fill()) return std::nullopt;
    }
  }

  std::optional<dbus::Message> read() {
    while (buf_.size() < 16) {
      if (!fill()) return std::nullopt;
    }
    Result<size_t> size = dbus::MessageSize(buf_);
    if (!size) return std::nullopt;
    while (buf_.size() < *size) {
      if (!fill()) return std::nullopt;
    }
    Result<dbus::Message> m = dbus::Decode(std::string_view(buf_).substr(0, *size));
    buf_.erase(0, *size);
    if (!m) return std::nullopt;
    return std::move(*m);
  }

  UniqueFd fd_;
  uint32_t serial_ = 0;
  std::string buf_;
  SteadyTime deadline_{};
};

// DBUS_SESSION_BUS_ADDRESS, else the socket that systemd's user session puts in the runtime
// folder.
dbus::Address sessionAddress() {
  std::string env = Getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!env.empty()) return dbus::ParseAddress(env);
  std::string runtime = Getenv("XDG_RUNTIME_DIR");
  if (runtime.empty()) return {};
  std::string path = runtime + "/bus";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return dbus::Address{path, false};
}

}  // namespace

bool WaitForTray(Duration limit) {
  SteadyTime deadline = SteadyNow() + limit;
  dbus::Address addr = sessionAddress();
  if (addr.path.empty()) return false;
  std::optional<Bus> bus = Bus::Open(addr, deadline);
  if (!bus) return false;
  for (;;) {
    // Each question gets a few seconds for its answer, even at the end of the limit.
    bus->extend(SteadyNow() + 5s);
    std::optional<dbus::Message> reply =
        bus->call(dbus::GetProperty(bus->next(), kWatcher, kWatcherPath, kWatcher, kHostRegistered));
    if (!reply) return false;
    // An error reply means no watcher yet (the name has no owner): the panel may still come.
    if (reply->type == dbus::Type::MethodReturn) {
      size_t at = 0;
      Result<bool> registered = dbus::ReadVariantBool(reply->body, at);
      if (registered && *registered) {
        // The host needs a moment before it shows new icons.
        std::this_thread::sleep_for(1s);
        return true;
      }
    }
    if (SteadyNow() >= deadline) return false;
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace lc::platform
