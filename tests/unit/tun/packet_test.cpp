#include "tun/packet.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "tun/segments.h"

namespace lc::tun {
namespace {

net::IP ip(const char* text) { return *net::ParseIP(text); }

uint16_t field16(const Packet& p, size_t at) {
  return uint16_t((unsigned(p.data[at]) << 8) | unsigned(p.data[at + 1]));
}

// The checksums of a parsed packet hold: the IPv4 header's, and the transport's.
void expectValid(Packet& p) {
  if (p.family == net::IPv4) {
    EXPECT_EQ(Fold(Sum16(p.data.first(p.l4))), 0xffff) << "IPv4 header checksum";
  }
  const size_t at = p.l4 + (p.proto == ProtoTCP ? 16 : p.proto == ProtoUDP ? 6 : 2);
  EXPECT_EQ(field16(p, at), TransportChecksum(p)) << "transport checksum";
}

TEST(PacketTest, RewritingAddressesAndPortsKeepsEveryChecksumRight) {
  struct Case {
    const char *src, *dst, *newSrc, *newDst;
  } cases[] = {
      {"198.18.0.1", "10.9.0.1", "198.18.0.77", "198.18.0.1"},
      {"192.168.1.20", "255.255.255.254", "0.0.0.1", "198.18.3.1"},
      {"fd6e:6d65:7267::1", "2001:db8::5", "fd6e:6d65:7267::ff07", "fd6e:6d65:7267::1"},
  };
  for (const Case& c : cases) {
    for (std::string_view payload : {"", "odd", "some bytes of a request"}) {
      std::vector<std::byte> raw = tcpSegment(ip(c.src), 40000, ip(c.dst), 443, TCPAck, 123456789, payload);
      Packet p;
      ASSERT_TRUE(Parse(raw, p));
      expectValid(p);
      RewriteTCP(p, ip(c.newSrc), 1024, ip(c.newDst), 65535);
      Packet again;
      ASSERT_TRUE(Parse(raw, again));
      EXPECT_EQ(again.src, ip(c.newSrc));
      EXPECT_EQ(again.dst, ip(c.newDst));
      EXPECT_EQ(again.sport, 1024);
      EXPECT_EQ(again.dport, 65535);
      SCOPED_TRACE(c.src);
      expectValid(again);
    }
  }
}

// Under segmentation offload the TCP checksum field holds the pseudo-header's sum only (the system
// completes it over the segments): rewriting changes the addresses' part of it and nothing else.
TEST(PacketTest, APartialChecksumFollowsTheAddressesOnly) {
  for (auto [src, dst, newSrc, newDst] :
       {std::array{"198.18.0.1", "10.9.0.1", "198.18.0.9", "198.18.0.1"},
        std::array{"fd6e:6d65:7267::1", "2001:db8::5", "fd6e:6d65:7267::ff02", "fd6e:6d65:7267::1"}}) {
    std::vector<std::byte> raw = tcpSegment(ip(src), 40000, ip(dst), 443, TCPAck, 1, "payload");
    Packet p;
    ASSERT_TRUE(Parse(raw, p));
    // The pseudo-header's sum, as the system leaves it: addresses, protocol and TCP length.
    auto pseudo = [](const net::IP& a, const net::IP& b, size_t len) {
      const size_t n = a.family == net::IPv4 ? 4 : 16;
      uint32_t s = Sum16(std::as_bytes(std::span(a.bytes.data(), n)));
      s = Sum16(std::as_bytes(std::span(b.bytes.data(), n)), s);
      return Fold(s + ProtoTCP + uint32_t(len));
    };
    const size_t len = p.data.size() - p.l4;
    const uint16_t partial = pseudo(p.src, p.dst, len);
    p.data[p.l4 + 16] = std::byte(partial >> 8);
    p.data[p.l4 + 17] = std::byte(partial & 0xff);
    RewriteTCP(p, ip(newSrc), 1024, ip(newDst), 50000, true);
    EXPECT_EQ(field16(p, p.l4 + 16), pseudo(ip(newSrc), ip(newDst), len)) << src;
    EXPECT_EQ(p.sport, 1024);
    if (p.family == net::IPv4) {
      EXPECT_EQ(Fold(Sum16(p.data.first(p.l4))), 0xffff);
    }
  }
}

TEST(PacketTest, ParseRefusesWhatIsNotAWholePacket) {
  std::vector<std::byte> good = tcpSegment(ip("10.0.0.1"), 1, ip("10.0.0.2"), 2, TCPSyn, 1, "abc");
  Packet p;
  ASSERT_TRUE(Parse(good, p));
  EXPECT_EQ(p.tcpFlags, TCPSyn);
  EXPECT_EQ(p.payload().size(), 3u);
  std::vector<std::pair<std::string, std::vector<std::byte>>> bad;
  bad.emplace_back("empty", std::vector<std::byte>{});
  bad.emplace_back("truncated", std::vector<std::byte>(good.begin(), good.begin() + 30));
  auto v = good;
  v[0] = std::byte{0x55};  // version 5
  bad.emplace_back("version", v);
  v = good;
  v[0] = std::byte{0x44};  // header shorter than 20 bytes
  bad.emplace_back("short header", v);
  v = good;
  v[3] = std::byte{0xff};  // total length past the buffer
  bad.emplace_back("length", v);
  v = good;
  v[20 + 12] = std::byte{0xf0};  // TCP data offset past the end
  bad.emplace_back("tcp offset", v);
  for (auto& [name, raw] : bad) EXPECT_FALSE(Parse(raw, p)) << name;
}

TEST(PacketTest, BuiltPacketsAreValidAndAnswerTheirCause) {
  const net::IP app = ip("198.18.0.1"), dest = ip("10.9.0.1");
  std::vector<std::byte> out;
  Packet p;

  BuildUDP(out, dest, 53, app, 5353, std::as_bytes(std::span("answer", 6)));
  ASSERT_TRUE(Parse(out, p));
  EXPECT_EQ(p.proto, ProtoUDP);
  EXPECT_EQ(p.src, dest);
  EXPECT_EQ(p.sport, 53);
  EXPECT_EQ(p.dport, 5353);
  EXPECT_EQ(p.payload().size(), 6u);
  expectValid(p);

  // A reset for a SYN acknowledges it; a reset for an ACK takes its acknowledgement number.
  std::vector<std::byte> syn = tcpSegment(ip("fd6e:6d65:7267::1"), 5000, ip("2001:db8::1"), 80, TCPSyn, 1000);
  Packet s;
  ASSERT_TRUE(Parse(syn, s));
  BuildReset(out, s);
  ASSERT_TRUE(Parse(out, p));
  EXPECT_EQ(p.tcpFlags, TCPRst | TCPAck);
  EXPECT_EQ(p.src, s.dst);
  EXPECT_EQ(p.sport, 80);
  EXPECT_EQ(p.dport, 5000);
  EXPECT_EQ((uint32_t(field16(p, p.l4 + 8)) << 16) | field16(p, p.l4 + 10), 1001u);
  expectValid(p);

  // Echo request -> echo reply with the same identifier, sequence and data.
  std::vector<std::byte> echo(20 + 8 + 4);
  echo[0] = std::byte{0x45};
  echo[3] = std::byte{uint8_t(echo.size())};
  echo[8] = std::byte{64};
  echo[9] = std::byte{ProtoICMP};
  std::memcpy(&echo[12], app.bytes.data(), 4);
  std::memcpy(&echo[16], ip("8.8.8.8").bytes.data(), 4);
  echo[20] = std::byte{8};
  echo[24] = std::byte{0x12};
  echo[28] = std::byte{'p'};
  ASSERT_TRUE(Parse(echo, s));
  ASSERT_TRUE(BuildEchoReply(out, s));
  ASSERT_TRUE(Parse(out, p));
  EXPECT_EQ(p.dport, 0) << "echo reply type";
  EXPECT_EQ(p.src, ip("8.8.8.8"));
  EXPECT_EQ(p.dst, app);
  EXPECT_EQ(out[24], std::byte{0x12});
  EXPECT_EQ(out[28], std::byte{'p'});
  expectValid(p);

  // Port unreachable (ICMPv6 type 1 code 4) quoting the refused datagram.
  BuildUDP(out, ip("fd6e:6d65:7267::1"), 5353, ip("2001:db8::53"), 53, std::as_bytes(std::span("q", 1)));
  std::vector<std::byte> refused = out;
  ASSERT_TRUE(Parse(refused, s));
  BuildUnreachable(out, s, Unreachable::Port);
  ASSERT_TRUE(Parse(out, p));
  EXPECT_EQ(p.proto, ProtoICMPv6);
  EXPECT_EQ(p.dport, 1);
  EXPECT_EQ(out[41], std::byte{4});
  EXPECT_EQ(p.dst, ip("fd6e:6d65:7267::1"));
  EXPECT_TRUE(std::equal(refused.begin(), refused.end(), out.begin() + 48));
  expectValid(p);
}

// An echo request of either family, built by hand: ICMPv4 type 8 in IPv4, or type 128 in IPv6; or
// (proto ProtoICMP in IPv6) the kind of packet no stack sends but anyone can.
std::vector<std::byte> echoRequest(const net::IP& src, const net::IP& dst, uint8_t proto, uint8_t type) {
  const bool v4 = src.family == net::IPv4;
  const size_t ipLen = v4 ? 20 : 40;
  std::vector<std::byte> p(ipLen + 8 + 4);
  if (v4) {
    p[0] = std::byte{0x45};
    p[3] = std::byte{uint8_t(p.size())};
    p[8] = std::byte{64};
    p[9] = std::byte{proto};
    std::memcpy(&p[12], src.bytes.data(), 4);
    std::memcpy(&p[16], dst.bytes.data(), 4);
  } else {
    p[0] = std::byte{0x60};
    p[5] = std::byte{12};
    p[6] = std::byte{proto};
    p[7] = std::byte{64};
    std::memcpy(&p[8], src.bytes.data(), 16);
    std::memcpy(&p[24], dst.bytes.data(), 16);
  }
  p[ipLen] = std::byte{type};
  p[ipLen + 4] = std::byte{0x12};
  p[ipLen + 8] = std::byte{'p'};
  return p;
}

TEST(PacketTest, EchoRepliesAreBuiltByFamily) {
  const net::IP app4 = ip("198.18.0.1"), app6 = ip("fd6e:6d65:7267::1");
  struct Case {
    std::string_view name;
    net::IP src, dst;
    uint8_t proto, type;
    bool v4Reply, v6Reply;
  } cases[] = {
      {"IPv4 echo", app4, ip("8.8.8.8"), ProtoICMP, ICMPEchoRequest, true, false},
      {"ICMPv6 echo", app6, ip("2001:db8::1"), ProtoICMPv6, ICMPv6EchoRequest, false, true},
      // An IPv6 packet that claims to carry ICMPv4: answered by neither (the IPv4 builder once
      // wrote 40 header bytes into room for 20).
      {"ICMPv4 in IPv6", app6, ip("2001:db8::1"), ProtoICMP, ICMPEchoRequest, false, false},
      {"IPv4 echo reply", app4, ip("8.8.8.8"), ProtoICMP, ICMPEchoReply, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> raw = echoRequest(c.src, c.dst, c.proto, c.type);
    Packet s;
    ASSERT_TRUE(Parse(raw, s));
    std::vector<std::byte> out4{std::byte{0xee}}, out6{std::byte{0xee}};
    EXPECT_EQ(BuildEchoReply(out4, s), c.v4Reply);
    EXPECT_EQ(BuildEcho6Reply(out6, s), c.v6Reply);
    for (auto* out : {&out4, &out6}) {
      if (out->size() == 1) {
        EXPECT_EQ((*out)[0], std::byte{0xee}) << "untouched when nothing is built";
        continue;
      }
      Packet p;
      ASSERT_TRUE(Parse(*out, p));
      EXPECT_EQ(p.family, c.src.family);
      EXPECT_EQ(p.src, c.dst);
      EXPECT_EQ(p.dst, c.src);
      EXPECT_EQ(p.dport, c.proto == ProtoICMP ? ICMPEchoReply : ICMPv6EchoReply);
      EXPECT_EQ((*out)[p.l4 + 4], std::byte{0x12}) << "identifier kept";
      EXPECT_EQ((*out)[p.l4 + 8], std::byte{'p'}) << "data kept";
      expectValid(p);
    }
  }
}

TEST(PacketTest, UnreachableMessagesCarryTheCodeTheProgramsSystemReadsAsItsError) {
  struct Case {
    const char* src;
    Unreachable why;
    uint8_t type, code;
  } cases[] = {
      {"198.18.0.1", Unreachable::Network, 3, 0},     {"198.18.0.1", Unreachable::Host, 3, 1},
      {"198.18.0.1", Unreachable::Port, 3, 3},        {"fd6e:6d65:7267::1", Unreachable::Network, 1, 0},
      {"fd6e:6d65:7267::1", Unreachable::Host, 1, 3}, {"fd6e:6d65:7267::1", Unreachable::Port, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " code " + std::to_string(c.code));
    const bool v4 = ip(c.src).family == net::IPv4;
    std::vector<std::byte> syn = tcpSegment(ip(c.src), 5000, ip(v4 ? "10.77.0.1" : "2001:db8::77"), 80, TCPSyn, 1000);
    Packet s;
    ASSERT_TRUE(Parse(syn, s));
    std::vector<std::byte> out;
    BuildUnreachable(out, s, c.why);
    Packet p;
    ASSERT_TRUE(Parse(out, p));
    EXPECT_EQ(p.proto, v4 ? ProtoICMP : ProtoICMPv6);
    EXPECT_EQ(p.dport, c.type);
    EXPECT_EQ(out[p.l4 + 1], std::byte{c.code});
    EXPECT_EQ(p.src, s.dst);
    EXPECT_EQ(p.dst, s.src);
    EXPECT_TRUE(std::equal(syn.begin(), syn.end(), out.begin() + std::ptrdiff_t(p.l4 + 8))) << "the SYN is quoted";
    expectValid(p);
  }
}

TEST(PacketTest, ParseWalksIPv6ExtensionHeaders) {
  std::vector<std::byte> plain = tcpSegment(ip("fd6e:6d65:7267::1"), 40000, ip("2001:db8::5"), 443, TCPSyn, 7);
  // Hop-by-hop options (8 bytes) and destination options (16 bytes) before the TCP header.
  std::vector<std::byte> raw(plain.begin(), plain.begin() + 40);
  raw[6] = std::byte{ExtHopByHop};
  std::vector<std::byte> hop(8), dest(16);
  hop[0] = std::byte{ExtDestOptions};
  dest[0] = std::byte{ProtoTCP};
  dest[1] = std::byte{1};
  raw.insert(raw.end(), hop.begin(), hop.end());
  raw.insert(raw.end(), dest.begin(), dest.end());
  raw.insert(raw.end(), plain.begin() + 40, plain.end());
  raw[5] = std::byte{uint8_t(raw.size() - 40)};
  Packet p;
  ASSERT_TRUE(Parse(raw, p));
  EXPECT_EQ(p.proto, ProtoTCP);
  EXPECT_EQ(p.l4, 64u);
  EXPECT_EQ(p.sport, 40000);
  EXPECT_EQ(p.tcpFlags, TCPSyn);
  EXPECT_FALSE(p.fragment);
  // A chain that runs past the packet is refused.
  raw[41] = std::byte{9};
  EXPECT_FALSE(Parse(raw, p));
}

}  // namespace
}  // namespace lc::tun
