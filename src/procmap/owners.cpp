#include "procmap/owners.h"

#include <algorithm>
#include <cstring>

namespace lc::procmap {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isAny(const std::array<uint8_t, 16>& a) {
  bool zeroTail = a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
  return zeroTail && (std::all_of(a.begin(), a.begin() + 12, [](uint8_t b) { return b == 0; }) ||
                      std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.begin()));
}

}  // namespace

size_t KeyHash::operator()(const Key& k) const {
  // FNV-1a over the address and port.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : k.addr) h = (h ^ b) * 1099511628211ull;
  h = (h ^ (k.port & 0xff)) * 1099511628211ull;
  h = (h ^ (k.port >> 8)) * 1099511628211ull;
  return static_cast<size_t>(h);
}

Key MakeKey(std::span<const uint8_t> addr, uint16_t port) {
  Key k;
  k.port = port;
  if (addr.size() == 4) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), k.addr.begin());
    std::copy(addr.begin(), addr.end(), k.addr.begin() + 12);
  } else if (addr.size() == 16) {
    std::copy(addr.begin(), addr.end(), k.addr.begin());
  }
  if (isAny(k.addr)) k.addr = {};
  return k;
}

Key MakeKey(const asio::ip::address& addr, uint16_t port) {
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return MakeKey(std::span<const uint8_t>(b.data(), b.size()), port);
  }
  auto b = addr.to_v6().to_bytes();
  return MakeKey(std::span<const uint8_t>(b.data(), b.size()), port);
}

Key AnyKey(uint16_t port) { return Key{{}, port}; }

namespace {

struct Layout {
  size_t rowSize;
  size_t addrAt;
  size_t addrLen;
  size_t portAt;
  size_t pidAt;
  bool hasState;
  size_t stateAt;
};

// MIB_TCPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID, MIB_UDPROW_OWNER_PID, MIB_UDP6ROW_OWNER_PID.
Layout layoutOf(WinTable t) {
  switch (t) {
    case WinTable::Tcp4:
      return {24, 4, 4, 8, 20, true, 0};
    case WinTable::Tcp6:
      return {56, 0, 16, 20, 52, true, 48};
    case WinTable::Udp4:
      return {12, 0, 4, 4, 8, false, 0};
    case WinTable::Udp6:
      return {28, 0, 16, 20, 24, false, 0};
  }
  return {12, 0, 4, 4, 8, false, 0};
}

constexpr uint32_t kTcpStateTimeWait = 11;  // MIB_TCP_STATE_TIME_WAIT

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

void ReadWinRows(std::span<const uint8_t> buf, WinTable table, OwnerTable& into) {
  if (buf.size() < 4) return;
  const Layout l = layoutOf(table);
  const uint32_t count = le32(buf, 0);
  for (uint32_t i = 0; i < count; i++) {
    const size_t at = 4 + static_cast<size_t>(i) * l.rowSize;
    if (at + l.rowSize > buf.size()) break;
    std::span<const uint8_t> row = buf.subspan(at, l.rowSize);
    const uint32_t pid = le32(row, l.pidAt);
    if (pid == 0) continue;
    if (l.hasState && le32(row, l.stateAt) == kTcpStateTimeWait) continue;
    // The port field is 32 bits wide; the port is its first two bytes, in network order.
    const uint16_t port = static_cast<uint16_t>(row[l.portAt] << 8 | row[l.portAt + 1]);
    into[MakeKey(row.subspan(l.addrAt, l.addrLen), port)] = pid;
  }
}

std::vector<uint8_t> FetchWinTable(const std::function<uint32_t(uint8_t*, uint32_t*)>& call) {
  constexpr uint32_t kInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
  std::vector<uint8_t> buf(65536);
  for (int calls = 0; calls < 6; calls++) {
    uint32_t size = static_cast<uint32_t>(buf.size());
    uint32_t rc = call(buf.data(), &size);
    if (rc == 0) return buf;
    if (rc != kInsufficientBuffer) break;
    buf.assign(static_cast<size_t>(size) + size / 4, 0);
  }
  return {};
}

}  // namespace lc::procmap
