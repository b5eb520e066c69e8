// The virtual adapter on Linux: a layer-3 interface from /dev/net/tun, without the packet
// information header. The interface lives as long as the descriptor (it is not made persistent),
// so closing it removes the interface with its addresses and routes, also when the process dies.
//
// Segmentation offload is on where the kernel allows it: every packet comes and goes with a small
// header saying whether it holds many TCP segments in one and whether its checksum is only
// partial, so that a bulk transfer crosses the adapter in packets of up to 64 KiB rather than one
// per MTU.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

// The header that precedes every packet on a tun descriptor opened with IFF_VNET_HDR (the kernel's
// virtio_net_hdr, in the machine's byte order; <linux/virtio_net.h> does not compile as C++).
struct vnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(vnetHeader) == 10);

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
          vnetHeader h{};
          iovec iov[2] = {{&h, sizeof h}, {batch[n].data, batch[n].cap}};
          ssize_t r = ::readv(fd, iov, 2);
          if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return Fail(OsError("read tun", errno));
          }
          if (size_t(r) <= sizeof h) continue;
          batch[n].len = size_t(r) - sizeof h;
          batch[n].off = Offload{h.flags, h.gso_type, h.hdr_len, h.gso_size, h.csum_start, h.csum_offset};
          n++;
        }
        if (n > 0) return n;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(OsError("poll tun", errno));
      if (closed.load()) return 0;
    }
  }

  Error Write(std::span<const Outgoing> packets) override {
    std::shared_lock lock(mu);
    if (fd < 0) return MakeError("the virtual adapter is closed");
    for (const Outgoing& p : packets) {
      vnetHeader h{};
      h.flags = p.off.flags;
      h.gso_type = p.off.gsoType;
      h.hdr_len = p.off.hdrLen;
      h.gso_size = p.off.gsoSize;
      h.csum_start = p.off.csumStart;
      h.csum_offset = p.off.csumOffset;
      iovec iov[2] = {{&h, sizeof h}, {const_cast<std::byte*>(p.data.data()), p.data.size()}};
      // A packet the system refuses (no route back, a full queue) is dropped, as a network would.
      while (::writev(fd, iov, 2) < 0 && errno == EINTR) {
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
  req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  static_assert(AdapterName.size() < IFNAMSIZ);
  std::memcpy(req.ifr_name, AdapterName.data(), AdapterName.size());
  if (::ioctl(fd, TUNSETIFF, &req) < 0) {
    Error e = OsError("create interface " + std::string(AdapterName), errno);
    ::close(fd);
    return Fail(std::move(e));
  }
  // Segments of up to 64 KiB with partial checksums, both ways. A kernel that refuses keeps plain
  // packets (the header then always says so).
  (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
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
