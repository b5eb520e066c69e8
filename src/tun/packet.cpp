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

namespace {

// Walks the IPv6 extension headers from the fixed header's next-header field. Sets p.proto and
// p.l4 (where the upper-layer header starts) and the fragment fields; false when the chain runs
// past the packet or holds what cannot be walked (an ESP payload, no next header).
bool walkIPv6(std::span<const std::byte> pkt, Packet& p) {
  uint8_t next = uint8_t(pkt[6]);
  size_t at = 40;
  // A chain longer than this is not a packet any stack sends.
  for (int hops = 0; hops < 8; hops++) {
    switch (next) {
      case ExtHopByHop:
      case ExtRouting:
      case ExtDestOptions: {
        if (at + 8 > pkt.size()) return false;
        const size_t len = (size_t(uint8_t(pkt[at + 1])) + 1) * 8;
        if (at + len > pkt.size()) return false;
        next = uint8_t(pkt[at]);
        at += len;
        continue;
      }
      case ExtAuth: {
        if (at + 8 > pkt.size()) return false;
        const size_t len = (size_t(uint8_t(pkt[at + 1])) + 2) * 4;
        if (at + len > pkt.size()) return false;
        next = uint8_t(pkt[at]);
        at += len;
        continue;
      }
      case ExtFragment: {
        if (at + 8 > pkt.size() || p.fragHeader != 0) return false;
        const uint16_t offMore = get16(pkt.data() + at + 2);
        p.fragHeader = at;
        p.fragOffset = size_t(offMore & 0xfff8);
        p.moreFragments = (offMore & 1) != 0;
        p.fragID = get32(pkt.data() + at + 4);
        // An atomic fragment (offset 0, no more to come) is the whole datagram.
        p.fragment = p.fragOffset != 0 || p.moreFragments;
        next = uint8_t(pkt[at]);
        at += 8;
        if (p.fragment) {
          p.proto = next;
          p.l4 = at;
          return true;
        }
        continue;
      }
      default:
        p.proto = next;
        p.l4 = at;
        return true;
    }
  }
  return false;
}

}  // namespace

bool Parse(std::span<std::byte> raw, Packet& p) {
  if (raw.empty()) return false;
  const uint8_t version = uint8_t(raw[0]) >> 4;
  size_t total = 0;
  p.fragment = p.moreFragments = false;
  p.fragID = 0;
  p.fragOffset = p.fragHeader = 0;
  if (version == 4) {
    if (raw.size() < 20) return false;
    const size_t ihl = size_t(uint8_t(raw[0]) & 0x0f) * 4;
    total = get16(raw.data() + 2);
    if (ihl < 20 || total < ihl || total > raw.size()) return false;
    p.family = net::IPv4;
    p.proto = uint8_t(raw[9]);
    p.l4 = ihl;
    const uint16_t frag = get16(raw.data() + 6);
    p.moreFragments = (frag & 0x2000) != 0;
    p.fragOffset = size_t(frag & 0x1fff) * 8;
    p.fragment = p.moreFragments || p.fragOffset != 0;
    p.fragID = get16(raw.data() + 4);
    p.src = readAddr(raw.data() + 12, net::IPv4);
    p.dst = readAddr(raw.data() + 16, net::IPv4);
  } else if (version == 6) {
    if (raw.size() < 40) return false;
    total = 40 + size_t(get16(raw.data() + 4));
    if (total > raw.size()) return false;
    p.family = net::IPv6;
    p.src = readAddr(raw.data() + 8, net::IPv6);
    p.dst = readAddr(raw.data() + 24, net::IPv6);
    if (!walkIPv6(raw.first(total), p)) return false;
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

namespace {

// An echo reply: the request's ICMP message with the reply type, sent back from its destination.
void echoReply(std::vector<std::byte>& out, const Packet& p, uint8_t proto, uint8_t replyType) {
  const std::span<const std::byte> icmp = p.data.subspan(p.l4);
  const size_t ipLen = p.family == net::IPv4 ? 20 : 40;
  out.resize(ipLen + icmp.size());
  writeIPHeader(out.data(), p.dst, p.src, proto, icmp.size());
  std::memcpy(out.data() + ipLen, icmp.data(), icmp.size());
  out[ipLen] = std::byte{replyType};
  out[ipLen + 1] = std::byte{0};
  finish(out, p.dst, p.src, proto, ipLen);
}

}  // namespace

bool BuildEchoReply(std::vector<std::byte>& out, const Packet& p) {
  if (p.family != net::IPv4 || p.proto != ProtoICMP || p.fragment || p.dport != ICMPEchoRequest) return false;
  echoReply(out, p, ProtoICMP, ICMPEchoReply);
  return true;
}

bool BuildEcho6Reply(std::vector<std::byte>& out, const Packet& p) {
  if (p.family != net::IPv6 || p.proto != ProtoICMPv6 || p.fragment || p.dport != ICMPv6EchoRequest) return false;
  echoReply(out, p, ProtoICMPv6, ICMPv6EchoReply);
  return true;
}

void BuildUnreachable(std::vector<std::byte>& out, const Packet& p, Unreachable why) {
  const bool v4 = p.family == net::IPv4;
  const size_t ipLen = v4 ? 20 : 40;
  // The message fits in the minimum MTU: 576 bytes for IPv4, 1280 for IPv6.
  const size_t quote = std::min(p.data.size(), (v4 ? 576 : 1280) - ipLen - 8);
  out.resize(ipLen + 8 + quote);
  const uint8_t proto = v4 ? ProtoICMP : ProtoICMPv6;
  writeIPHeader(out.data(), p.dst, p.src, proto, 8 + quote);
  std::byte* m = out.data() + ipLen;
  std::memset(m, 0, 8);
  // ICMPv4 type 3: 0 network, 1 host, 3 port unreachable. ICMPv6 type 1: 0 no route, 3 address,
  // 4 port unreachable.
  uint8_t code = 0;
  switch (why) {
    case Unreachable::Network:
      code = 0;
      break;
    case Unreachable::Host:
      code = v4 ? 1 : 3;
      break;
    case Unreachable::Port:
      code = v4 ? 3 : 4;
      break;
  }
  m[0] = std::byte{uint8_t(v4 ? 3 : 1)};
  m[1] = std::byte{code};
  std::memcpy(m + 8, p.data.data(), quote);
  finish(out, p.dst, p.src, proto, ipLen);
}

void Fragment(std::span<const std::byte> pkt, size_t mtu, uint32_t id, std::vector<std::vector<std::byte>>& out) {
  const uint8_t version = pkt.empty() ? 0 : uint8_t(pkt[0]) >> 4;
  if (pkt.size() <= mtu || (version != 4 && version != 6)) {
    out.emplace_back(pkt.begin(), pkt.end());
    return;
  }
  if (version == 4) {
    const size_t ihl = size_t(uint8_t(pkt[0]) & 0x0f) * 4;
    const uint16_t flags = get16(pkt.data() + 6);
    // Don't fragment, or a fragment already: sent whole; a header longer than the MTU: likewise.
    if ((flags & 0x4000) != 0 || (flags & 0x3fff) != 0 || ihl < 20 || ihl + 8 > mtu || ihl > pkt.size()) {
      out.emplace_back(pkt.begin(), pkt.end());
      return;
    }
    const size_t step = (mtu - ihl) & ~size_t(7);
    const std::span<const std::byte> body = pkt.subspan(ihl);
    for (size_t off = 0; off < body.size(); off += step) {
      const size_t n = std::min(step, body.size() - off);
      std::vector<std::byte>& f = out.emplace_back(ihl + n);
      std::memcpy(f.data(), pkt.data(), ihl);
      std::memcpy(f.data() + ihl, body.data() + off, n);
      put16(f.data() + 2, uint16_t(ihl + n));
      put16(f.data() + 4, uint16_t(id));
      put16(f.data() + 6, uint16_t((off / 8) | (off + n < body.size() ? 0x2000 : 0)));
      put16(f.data() + 10, 0);
      put16(f.data() + 10, uint16_t(~Fold(Sum16({f.data(), ihl}))));
    }
    return;
  }
  // IPv6: the fragment header goes right after the fixed header; what followed it (extension
  // headers and payload) is the fragmentable part.
  constexpr size_t fixed = 40;
  if (fixed + 8 + 8 > mtu) {
    out.emplace_back(pkt.begin(), pkt.end());
    return;
  }
  const size_t step = (mtu - fixed - 8) & ~size_t(7);
  const std::span<const std::byte> body = pkt.subspan(fixed);
  for (size_t off = 0; off < body.size(); off += step) {
    const size_t n = std::min(step, body.size() - off);
    std::vector<std::byte>& f = out.emplace_back(fixed + 8 + n);
    std::memcpy(f.data(), pkt.data(), fixed);
    put16(f.data() + 4, uint16_t(8 + n));
    f[6] = std::byte{ExtFragment};
    std::byte* h = f.data() + fixed;
    h[0] = pkt[6];  // the next header of the whole packet
    h[1] = std::byte{0};
    put16(h + 2, uint16_t(off | (off + n < body.size() ? 1 : 0)));
    put32(h + 4, id);
    std::memcpy(h + 8, body.data() + off, n);
  }
}

}  // namespace lc::tun
