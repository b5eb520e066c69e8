// The virtual adapter on Linux: a layer-3 interface from /dev/net/tun, without the packet
// information header. The interface lives as long as the descriptor (it is not made persistent),
// so closing it removes the interface with its addresses and routes, also when the process dies.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/os_error.h"
#include "tun/device.h"

namespace lc::tun {

namespace {

class linuxDevice final : public Device {
 public:
  linuxDevice(int fd, int wake, std::string name, int mtu) : fd(fd), wake(wake), name(std::move(name)), mtu(mtu) {}
  ~linuxDevice() override {
    Close();
    ::close(wake);
  }

  Result<size_t> Read(std::span<PacketBuf> batch) override {
    for (;;) {
      {
        std::shared_lock lock(mu);
        if (fd < 0) return 0;
        size_t n = 0;
        while (n < batch.size()) {
          ssize_t r = ::read(fd, batch[n].data, batch[n].cap);
          if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return Fail(OsError("read tun", errno));
          }
          batch[n].len = size_t(r);
          n++;
        }
        if (n > 0) return n;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(OsError("poll tun", errno));
      if (closed.load()) return 0;
    }
  }

  Error Write(std::span<const std::span<const std::byte>> packets) override {
    std::shared_lock lock(mu);
    if (fd < 0) return MakeError("the virtual adapter is closed");
    for (const auto& p : packets) {
      // A packet the system refuses (no route back, a full queue) is dropped, as a network would.
      while (::write(fd, p.data(), p.size()) < 0 && errno == EINTR) {
      }
    }
    return {};
  }

  [[nodiscard]] std::string Name() const override { return name; }
  [[nodiscard]] int MTU() const override { return mtu; }

  void Close() override {
    if (closed.exchange(true)) return;
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    std::unique_lock lock(mu);
    ::close(fd);
    fd = -1;
  }

 private:
  std::shared_mutex mu;  // readers and writers share; Close takes it alone to close fd
  int fd;
  const int wake;  // an eventfd that wakes a waiting reader at Close
  std::atomic<bool> closed{false};
  const std::string name;
  const int mtu;
};

}  // namespace

Result<std::unique_ptr<Device>> OpenDevice(int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(OsError("open /dev/net/tun", errno));
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  static_assert(AdapterName.size() < IFNAMSIZ);
  std::memcpy(req.ifr_name, AdapterName.data(), AdapterName.size());
  if (::ioctl(fd, TUNSETIFF, &req) < 0) {
    Error e = OsError("create interface " + std::string(AdapterName), errno);
    ::close(fd);
    return Fail(std::move(e));
  }
  // The MTU is set through any socket of the system's.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq m{};
  std::memcpy(m.ifr_name, req.ifr_name, IFNAMSIZ);
  m.ifr_mtu = mtu;
  const bool mtuSet = s >= 0 && ::ioctl(s, SIOCSIFMTU, &m) == 0;
  const int mtuErr = errno;
  if (s >= 0) ::close(s);
  if (!mtuSet) {
    ::close(fd);
    return Fail(OsError("set MTU of " + std::string(AdapterName), mtuErr));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = OsError("eventfd", errno);
    ::close(fd);
    return Fail(std::move(e));
  }
  return std::make_unique<linuxDevice>(fd, wake, req.ifr_name, mtu);
}

}  // namespace lc::tun
