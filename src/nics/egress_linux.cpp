#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/os_error.h"
#include "nics/nics.h"

namespace lc::nics {

namespace {

std::optional<uint64_t> readCounter(const std::string& path) {
  std::ifstream in(path);
  uint64_t v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<OctetCounts> Octets(int index) {
  if (index <= 0) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(index), name) == nullptr) return std::nullopt;
  std::string base = std::string("/sys/class/net/") + name + "/statistics/";
  auto rx = readCounter(base + "rx_bytes");
  auto tx = readCounter(base + "tx_bytes");
  if (!rx || !tx) return std::nullopt;
  return OctetCounts{*rx, *tx};
}

// Linux pins a socket to an interface; the family does not matter. SO_BINDTOIFINDEX (Linux 5.0)
// takes the index as is; older kernels need the name, which costs a lookup per socket.
Error ForceEgress(SocketHandle s, int index, bool /*ipv6*/) {
  if (index <= 0) return Error{};
  int fd = static_cast<int>(s);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return Error{};
  if (errno != ENOPROTOOPT) return LastOsError("setsockopt SO_BINDTOIFINDEX");
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return LastOsError("interface index " + std::to_string(index));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    return LastOsError("setsockopt SO_BINDTODEVICE");
  }
  return Error{};
}

}  // namespace lc::nics
