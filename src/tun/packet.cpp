#include "tun/packet.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace lc::tun {

namespace {

uint16_t get16(const std::byte* b) { return static_cast<uint16_t>((uint16_t(b[0]) << 8) | uint16_t(b[1])); }
uint32_t get32(const std::byte* b) { return (uint32_t(get16(b)) << 16) | get16(b + 2); }
void put16(std::byte* b, uint16_t v) {
  b[0] = std::byte(v >> 8);
  b[1] = std::byte(v & 0xff);
}
void put32(std::byte* b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b + 2, uint16_t(v));
}

size_t addrLen(net::Family f) { return f == net::IPv4 ? 4 : 16; }

const std::byte* addrBytes(const net::IP& ip) { return reinterpret_cast<const std::byte*>(ip.bytes.data()); }

net::IP readAddr(const std::byte* b, net::Family f) {
  net::IP ip;
  ip.family = f;
  std::memcpy(ip.bytes.data(), b, addrLen(f));
  return ip;
}

// Where the checksum field of the transport header is.
size_t checksumOffset(uint8_t proto) {
  switch (proto) {
    case ProtoTCP:
      return 16;
    case ProtoUDP:
      return 6;
    default:
      return 2;  // ICMP and ICMPv6
  }
}

// The pseudo-header sum (addresses, protocol, transport length); ICMPv4 has none.
uint32_t pseudoSum(net::Family f, const net::IP& src, const net::IP& dst, uint8_t proto, size_t len) {
  if (f == net::IPv4 && proto == ProtoICMP) return 0;
  uint32_t s = Sum16({addrBytes(src), addrLen(f)});
  s = Sum16({addrBytes(dst), addrLen(f)}, s);
  return s + proto + uint32_t(len >> 16) + uint32_t(len & 0xffff);
}

// Incremental update (RFC 1624, eqn. 3) of the checksum at field for 16-bit words changing from
// old to new.
void adjust(std::byte* field, const std::byte* oldw, const std::byte* neww, size_t len) {
  uint32_t s = uint16_t(~get16(field));
  for (size_t i = 0; i < len; i += 2) {
    s += uint16_t(~get16(oldw + i));
    s += get16(neww + i);
  }
  put16(field, uint16_t(~Fold(s)));
}

// The same for a field that holds a sum rather than its complement (a partial checksum).
void adjustSum(std::byte* field, const std::byte* oldw, const std::byte* neww, size_t len) {
  uint32_t s = get16(field);
  for (size_t i = 0; i < len; i += 2) {
    s += uint16_t(~get16(oldw + i));
    s += get16(neww + i);
  }
  put16(field, Fold(s));
}

void adjust16(std::byte* field, uint16_t oldv, uint16_t newv) {
  std::byte o[2], n[2];
  put16(o, oldv);
  put16(n, newv);
  adjust(field, o, n, 2);
}

// Writes an IP header for a packet of payloadLen transport bytes; returns its length.
size_t writeIPHeader(std::byte* b, const net::IP& src, const net::IP& dst, uint8_t proto, size_t payloadLen) {
  if (src.family == net::IPv4) {
    static std::atomic<uint16_t> nextID{1};
    std::memset(b, 0, 20);
    b[0] = std::byte{0x45};
    put16(b + 2, uint16_t(20 + payloadLen));
    put16(b + 4, nextID.fetch_add(1, std::memory_order_relaxed));
    b[8] = std::byte{64};
    b[9] = std::byte{proto};
    std::memcpy(b + 12, src.bytes.data(), 4);
    std::memcpy(b + 16, dst.bytes.data(), 4);
    put16(b + 10, uint16_t(~Fold(Sum16({b, 20}))));
    return 20;
  }
  std::memset(b, 0, 40);
  b[0] = std::byte{0x60};
  put16(b + 4, uint16_t(payloadLen));
  b[6] = std::byte{proto};
  b[7] = std::byte{64};
  std::memcpy(b + 8, src.bytes.data(), 16);
  std::memcpy(b + 24, dst.bytes.data(), 16);
  return 40;
}

// Fills the transport checksum of a packet just built.
void finish(std::vector<std::byte>& out, const net::IP& src, const net::IP& dst, uint8_t proto, size_t l4) {
  std::byte* t = out.data() + l4;
  const size_t len = out.size() - l4;
  std::byte* field = t + checksumOffset(proto);
  put16(field, 0);
  uint16_t c = uint16_t(~Fold(Sum16({t, len}, pseudoSum(src.family, src, dst, proto, len))));
  if (proto == ProtoUDP && c == 0) c = 0xffff;  // 0 would mean "no checksum"
  put16(field, c);
}

}  // namespace

uint32_t Sum16(std::span<const std::byte> data, uint32_t start) {
  uint64_t s = start;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) s += get16(data.data() + i);
  if (i < data.size()) s += uint32_t(data[i]) << 8;
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return uint32_t(s);
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

std::span<std::byte> Packet::payload() const {
  size_t hdr = 0;
  if (proto == ProtoTCP) hdr = size_t(uint8_t(data[l4 + 12]) >> 4) * 4;
  if (proto == ProtoUDP) hdr = 8;
  return data.subspan(std::min(data.size(), l4 + hdr));
}

bool Parse(std::span<std::byte> raw, Packet& p) {
  if (raw.empty()) return false;
  const uint8_t version = uint8_t(raw[0]) >> 4;
  size_t total = 0;
  if (version == 4) {
    if (raw.size() < 20) return false;
    const size_t ihl = size_t(uint8_t(raw[0]) & 0x0f) * 4;
    total = get16(raw.data() + 2);
    if (ihl < 20 || total < ihl || total > raw.size()) return false;
    p.family = net::IPv4;
    p.proto = uint8_t(raw[9]);
    p.l4 = ihl;
    const uint16_t frag = get16(raw.data() + 6);
    p.fragment = (frag & 0x3fff) != 0;  // more fragments, or an offset
    p.src = readAddr(raw.data() + 12, net::IPv4);
    p.dst = readAddr(raw.data() + 16, net::IPv4);
  } else if (version == 6) {
    if (raw.size() < 40) return false;
    total = 40 + size_t(get16(raw.data() + 4));
    if (total > raw.size()) return false;
    p.family = net::IPv6;
    p.proto = uint8_t(raw[6]);
    p.l4 = 40;
    p.fragment = false;
    p.src = readAddr(raw.data() + 8, net::IPv6);
    p.dst = readAddr(raw.data() + 24, net::IPv6);
  } else {
    return false;
  }
  p.data = raw.first(total);
  p.sport = p.dport = 0;
  p.tcpFlags = 0;
  p.seq = 0;
  if (p.fragment) return true;  // no transport header to read
  const std::byte* t = p.data.data() + p.l4;
  const size_t left = total - p.l4;
  switch (p.proto) {
    case ProtoTCP: {
      if (left < 20) return false;
      const size_t off = size_t(uint8_t(t[12]) >> 4) * 4;
      if (off < 20 || off > left) return false;
      p.sport = get16(t);
      p.dport = get16(t + 2);
      p.seq = get32(t + 4);
      p.tcpFlags = uint8_t(t[13]);
      return true;
    }
    case ProtoUDP:
      if (left < 8 || get16(t + 4) < 8 || get16(t + 4) > left) return false;
      p.sport = get16(t);
      p.dport = get16(t + 2);
      p.data = p.data.first(p.l4 + get16(t + 4));  // the UDP length rules (trailing bytes dropped)
      return true;
    case ProtoICMP:
    case ProtoICMPv6:
      if (left < 8) return false;
      p.dport = uint8_t(t[0]);
      return true;
    default:
      return false;
  }
}

uint16_t TransportChecksum(const Packet& p) {
  auto t = p.data.subspan(p.l4);
  std::vector<std::byte> copy(t.begin(), t.end());
  put16(copy.data() + checksumOffset(p.proto), 0);
  return uint16_t(~Fold(Sum16(copy, pseudoSum(p.family, p.src, p.dst, p.proto, copy.size()))));
}

void RewriteTCP(Packet& p, const net::IP& src, uint16_t sport, const net::IP& dst, uint16_t dport,
                bool partialChecksum) {
  std::byte* ip = p.data.data();
  std::byte* t = ip + p.l4;
  std::byte* tcpSum = t + 16;
  const size_t n = addrLen(p.family);
  std::byte* srcAt = ip + (p.family == net::IPv4 ? 12 : 8);
  std::byte* dstAt = srcAt + n;
  // The addresses are in the pseudo-header (and, for IPv4, the header checksum).
  if (partialChecksum) {
    adjustSum(tcpSum, srcAt, addrBytes(src), n);
    adjustSum(tcpSum, dstAt, addrBytes(dst), n);
  } else {
    adjust(tcpSum, srcAt, addrBytes(src), n);
    adjust(tcpSum, dstAt, addrBytes(dst), n);
  }
  if (p.family == net::IPv4) {
    adjust(ip + 10, srcAt, addrBytes(src), n);
    adjust(ip + 10, dstAt, addrBytes(dst), n);
  }
  std::memcpy(srcAt, addrBytes(src), n);
  std::memcpy(dstAt, addrBytes(dst), n);
  if (!partialChecksum) {
    adjust16(tcpSum, p.sport, sport);
    adjust16(tcpSum, p.dport, dport);
  }
  put16(t, sport);
  put16(t + 2, dport);
  p.src = src;
  p.dst = dst;
  p.sport = sport;
  p.dport = dport;
}

void BuildUDP(std::vector<std::byte>& out, const net::IP& src, uint16_t sport, const net::IP& dst, uint16_t dport,
              std::span<const std::byte> payload) {
  const size_t ipLen = src.family == net::IPv4 ? 20 : 40;
  out.resize(ipLen + 8 + payload.size());
  writeIPHeader(out.data(), src, dst, ProtoUDP, 8 + payload.size());
  std::byte* u = out.data() + ipLen;
  put16(u, sport);
  put16(u + 2, dport);
  put16(u + 4, uint16_t(8 + payload.size()));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  finish(out, src, dst, ProtoUDP, ipLen);
}

void BuildReset(std::vector<std::byte>& out, const Packet& p) {
  const size_t ipLen = p.family == net::IPv4 ? 20 : 40;
  out.resize(ipLen + 20);
  writeIPHeader(out.data(), p.dst, p.src, ProtoTCP, 20);
  std::byte* t = out.data() + ipLen;
  std::memset(t, 0, 20);
  put16(t, p.dport);
  put16(t + 2, p.sport);
  const std::byte* in = p.data.data() + p.l4;
  // Answer with the sequence number the segment acknowledged, or acknowledge what it carried.
  size_t segLen = p.payload().size();
  if (p.tcpFlags & TCPSyn) segLen++;
  if (p.tcpFlags & TCPFin) segLen++;
  if (p.tcpFlags & TCPAck) {
    put32(t + 4, get32(in + 8));
    t[13] = std::byte{TCPRst};
  } else {
    put32(t + 8, p.seq + uint32_t(segLen));
    t[13] = std::byte{TCPRst | TCPAck};
  }
  t[12] = std::byte{0x50};
  finish(out, p.dst, p.src, ProtoTCP, ipLen);
}

void BuildEchoReply(std::vector<std::byte>& out, const Packet& p) {
  const std::span<const std::byte> icmp = p.data.subspan(p.l4);
  out.resize(20 + icmp.size());
  writeIPHeader(out.data(), p.dst, p.src, ProtoICMP, icmp.size());
  std::memcpy(out.data() + 20, icmp.data(), icmp.size());
  out[20] = std::byte{0};  // echo reply
  out[21] = std::byte{0};
  finish(out, p.dst, p.src, ProtoICMP, 20);
}

void BuildPortUnreachable(std::vector<std::byte>& out, const Packet& p) {
  const bool v4 = p.family == net::IPv4;
  const size_t ipLen = v4 ? 20 : 40;
  // The message fits in the minimum MTU: 576 bytes for IPv4, 1280 for IPv6.
  const size_t quote = std::min(p.data.size(), (v4 ? 576 : 1280) - ipLen - 8);
  out.resize(ipLen + 8 + quote);
  const uint8_t proto = v4 ? ProtoICMP : ProtoICMPv6;
  writeIPHeader(out.data(), p.dst, p.src, proto, 8 + quote);
  std::byte* m = out.data() + ipLen;
  std::memset(m, 0, 8);
  m[0] = std::byte{uint8_t(v4 ? 3 : 1)};
  m[1] = std::byte{uint8_t(v4 ? 3 : 4)};
  std::memcpy(m + 8, p.data.data(), quote);
  finish(out, p.dst, p.src, proto, ipLen);
}

}  // namespace lc::tun
