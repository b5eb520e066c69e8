#include "tun/packet.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "tun/segments.h"

namespace lc::tun {
namespace {

net::IP ip(const char* text) { return *net::ParseIP(text); }

uint16_t field16(const Packet& p, size_t at) { return uint16_t((unsigned(p.data[at]) << 8) | unsigned(p.data[at + 1])); }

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
  for (auto [src, dst, newSrc, newDst] : {std::array{"198.18.0.1", "10.9.0.1", "198.18.0.9", "198.18.0.1"},
                                          std::array{"fd6e:6d65:7267::1", "2001:db8::5", "fd6e:6d65:7267::ff02",
                                                     "fd6e:6d65:7267::1"}}) {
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
  BuildEchoReply(out, s);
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
  BuildPortUnreachable(out, s);
  ASSERT_TRUE(Parse(out, p));
  EXPECT_EQ(p.proto, ProtoICMPv6);
  EXPECT_EQ(p.dport, 1);
  EXPECT_EQ(out[41], std::byte{4});
  EXPECT_EQ(p.dst, ip("fd6e:6d65:7267::1"));
  EXPECT_TRUE(std::equal(refused.begin(), refused.end(), out.begin() + 48));
  expectValid(p);
}

}  // namespace
}  // namespace lc::tun
