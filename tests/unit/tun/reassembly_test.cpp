#include "tun/reassembly.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace lc::tun {
namespace {

using namespace std::chrono_literals;
using Clock = Reassembler::Clock;

net::IP ip(const char* text) { return *net::ParseIP(text); }

// A UDP datagram of n payload bytes (a counting pattern) from src to dst.
std::vector<std::byte> datagram(const char* src, const char* dst, size_t n) {
  std::vector<std::byte> payload(n);
  for (size_t i = 0; i < n; i++) payload[i] = std::byte(i * 7 + 3);
  std::vector<std::byte> out;
  BuildUDP(out, ip(src), 4000, ip(dst), 53, payload);
  return out;
}

Packet parsed(std::vector<std::byte>& raw) {
  Packet p;
  EXPECT_TRUE(Parse(raw, p));
  return p;
}

TEST(ReassemblyTest, FragmentsInAnyOrderGiveBackTheWholeDatagram) {
  for (auto [src, dst] : {std::pair{"198.18.0.1", "10.9.0.1"}, std::pair{"fd6e:6d65:7267::1", "2001:db8::1"}}) {
    SCOPED_TRACE(src);
    std::vector<std::byte> whole = datagram(src, dst, 20000);
    std::vector<std::vector<std::byte>> pieces;
    Fragment(whole, 1500, 0x1234, pieces);
    ASSERT_GT(pieces.size(), 10u);
    for (std::vector<std::byte>& f : pieces) {
      EXPECT_LE(f.size(), 1500u);
      EXPECT_TRUE(parsed(f).fragment);
    }
    std::mt19937 rng(7);
    std::shuffle(pieces.begin(), pieces.end(), rng);
    Reassembler r;
    std::vector<std::byte> out;
    for (size_t i = 0; i < pieces.size(); i++) {
      Packet f = parsed(pieces[i]);
      EXPECT_EQ(r.Add(f, Clock::time_point{}, out), i + 1 == pieces.size()) << "piece " << i;
    }
    Packet p = parsed(out);
    Packet w = parsed(whole);
    EXPECT_FALSE(p.fragment);
    EXPECT_EQ(p.proto, ProtoUDP);
    EXPECT_EQ(p.sport, 4000);
    EXPECT_EQ(p.dport, 53);
    ASSERT_EQ(p.data.size(), w.data.size());
    EXPECT_TRUE(std::equal(p.data.begin() + std::ptrdiff_t(p.l4), p.data.end(), w.data.begin() + std::ptrdiff_t(w.l4)))
        << "the UDP header and payload, checksum included";
    if (p.family == net::IPv4) {
      EXPECT_EQ(Fold(Sum16(p.data.first(20))), 0xffff);
    }
    EXPECT_EQ(r.InProgress(), 0u);
    EXPECT_EQ(r.Bytes(), 0u);
    EXPECT_EQ(r.Failed(), 0u);
  }
}

TEST(ReassemblyTest, OverlapsOversizeAndStragglersAreGivenUp) {
  std::vector<std::byte> whole = datagram("198.18.0.1", "10.9.0.1", 4000);
  std::vector<std::vector<std::byte>> pieces;
  Fragment(whole, 1500, 77, pieces);
  ASSERT_EQ(pieces.size(), 3u);
  const Clock::time_point t0{};
  std::vector<std::byte> out;

  {
    // A piece that overlaps one already held: the datagram is refused, and the rest never completes it.
    Reassembler r;
    EXPECT_FALSE(r.Add(parsed(pieces[0]), t0, out));
    std::vector<std::byte> overlap = pieces[1];
    overlap[7] = std::byte{uint8_t(uint8_t(overlap[7]) - 1)};  // 8 bytes earlier
    Packet o;
    ASSERT_TRUE(Parse(overlap, o));
    EXPECT_FALSE(r.Add(o, t0, out));
    EXPECT_EQ(r.Failed(), 1u);
    EXPECT_FALSE(r.Add(parsed(pieces[1]), t0, out));
    EXPECT_FALSE(r.Add(parsed(pieces[2]), t0, out)) << "completed with the first piece gone";
  }
  {
    // A piece that would make the datagram longer than an IP packet.
    Reassembler r;
    std::vector<std::byte> far = pieces[1];
    far[6] = std::byte{0x1f};
    far[7] = std::byte{0xff};  // the last piece, at offset 65528
    EXPECT_FALSE(r.Add(parsed(far), t0, out));
    EXPECT_EQ(r.Failed(), 1u);
    EXPECT_EQ(r.InProgress(), 0u);
  }
  {
    // The time limit.
    Reassembler r;
    EXPECT_FALSE(r.Add(parsed(pieces[0]), t0, out));
    r.Sweep(t0 + 29s);
    EXPECT_EQ(r.InProgress(), 1u);
    r.Sweep(t0 + 31s);
    EXPECT_EQ(r.InProgress(), 0u);
    EXPECT_EQ(r.Failed(), 1u);
  }
}

TEST(ReassemblyTest, MemoryIsBoundedAndTheOldestGivesWay) {
  Reassembler r(ReassemblyLimits{.maxBytes = 4500, .maxDatagrams = 2, .timeout = 30s});
  std::vector<std::vector<std::byte>> a, b, c;
  Fragment(datagram("198.18.0.1", "10.9.0.1", 4000), 1500, 1, a);
  Fragment(datagram("198.18.0.1", "10.9.0.1", 4000), 1500, 2, b);
  Fragment(datagram("198.18.0.1", "10.9.0.1", 4000), 1500, 3, c);
  std::vector<std::byte> out;
  const Clock::time_point t0{};
  EXPECT_FALSE(r.Add(parsed(a[0]), t0, out));
  EXPECT_FALSE(r.Add(parsed(b[0]), t0 + 1s, out));
  EXPECT_FALSE(r.Add(parsed(c[0]), t0 + 2s, out));  // a, the oldest, gives way
  EXPECT_EQ(r.InProgress(), 2u);
  EXPECT_EQ(r.Failed(), 1u);
  EXPECT_FALSE(r.Add(parsed(c[1]), t0 + 3s, out));
  EXPECT_EQ(r.Failed(), 1u);
  // c's last piece goes past the byte budget: b, now the oldest, gives way and c completes.
  EXPECT_TRUE(r.Add(parsed(c[2]), t0 + 3s, out));
  EXPECT_EQ(r.Failed(), 2u);
  EXPECT_EQ(r.InProgress(), 0u);
  EXPECT_FALSE(r.Add(parsed(a[1]), t0 + 4s, out)) << "a was dropped";
  EXPECT_LE(r.Bytes(), 4500u);
}

}  // namespace
}  // namespace lc::tun
