#pragma once
// Test packets built field by field, independently of the code under test.

#include <cstring>
#include <string_view>
#include <vector>

#include "net/ip.h"
#include "tun/packet.h"

namespace lc::tun {

// A TCP segment with correct checksums, built field by field (not with the code under test).
inline std::vector<std::byte> tcpSegment(const net::IP& src, uint16_t sport, const net::IP& dst, uint16_t dport,
                                  uint8_t flags, uint32_t seq, std::string_view payload = "") {
  const bool v4 = src.family == net::IPv4;
  const size_t ipLen = v4 ? 20 : 40;
  std::vector<std::byte> p(ipLen + 20 + payload.size());
  auto u8 = [&](size_t at, unsigned v) { p[at] = std::byte(v); };
  auto u16 = [&](size_t at, unsigned v) {
    u8(at, v >> 8);
    u8(at + 1, v & 0xff);
  };
  const size_t alen = v4 ? 4 : 16;
  if (v4) {
    u8(0, 0x45);
    u16(2, unsigned(p.size()));
    u8(8, 64);
    u8(9, ProtoTCP);
    std::memcpy(&p[12], src.bytes.data(), 4);
    std::memcpy(&p[16], dst.bytes.data(), 4);
  } else {
    u8(0, 0x60);
    u16(4, unsigned(20 + payload.size()));
    u8(6, ProtoTCP);
    u8(7, 64);
    std::memcpy(&p[8], src.bytes.data(), 16);
    std::memcpy(&p[24], dst.bytes.data(), 16);
  }
  u16(ipLen, sport);
  u16(ipLen + 2, dport);
  u16(ipLen + 4, seq >> 16);
  u16(ipLen + 6, seq & 0xffff);
  u8(ipLen + 12, 0x50);
  u8(ipLen + 13, flags);
  u16(ipLen + 14, 65535);
  std::memcpy(&p[ipLen + 20], payload.data(), payload.size());
  // Checksums by the textbook sum over the pseudo-header and the segment.
  uint32_t sum = 0;
  auto add = [&](const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i += 2) sum += (uint32_t(b[i]) << 8) | (i + 1 < n ? b[i + 1] : 0);
  };
  add(src.bytes.data(), alen);
  add(dst.bytes.data(), alen);
  sum += ProtoTCP + uint32_t(20 + payload.size());
  add(reinterpret_cast<const uint8_t*>(&p[ipLen]), 20 + payload.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  u16(ipLen + 16, ~sum & 0xffff);
  if (v4) {
    uint32_t h = 0;
    for (size_t i = 0; i < 20; i += 2) h += (unsigned(p[i]) << 8) | unsigned(p[i + 1]);
    while (h >> 16) h = (h & 0xffff) + (h >> 16);
    u16(10, ~h & 0xffff);
  }
  return p;
}

}  // namespace lc::tun
