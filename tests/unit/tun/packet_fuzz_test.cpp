// A seeded loop of random and mangled packets through everything the packet reader does with a
// packet it did not make: the parser, the translation table, every reply builder, reassembly and
// fragmentation. Each packet lives in a buffer of exactly its own size, so that under
// AddressSanitizer (the linux-asan preset) a read or write past it fails the test.

#include <random>

#include <gtest/gtest.h>

#include "tun/nat.h"
#include "tun/packet.h"
#include "tun/reassembly.h"
#include "tun/segments.h"

namespace lc::tun {
namespace {

net::IP ip(const char* text) { return *net::ParseIP(text); }

// Well-formed packets of every kind the reader meets, to be mangled.
std::vector<std::vector<std::byte>> templates() {
  std::vector<std::vector<std::byte>> out;
  const net::IP app4 = ip("198.18.0.1"), dst4 = ip("10.9.0.1");
  const net::IP app6 = ip("fd6e:6d65:7267::1"), dst6 = ip("2001:db8::1");
  for (auto [a, d] : {std::pair{app4, dst4}, std::pair{app6, dst6}}) {
    out.push_back(tcpSegment(a, 40000, d, 443, TCPSyn, 1));
    out.push_back(tcpSegment(a, 40000, d, 443, TCPAck | TCPFin, 2, "request bytes"));
    out.push_back(tcpSegment(a, 40000, d, 443, TCPRst, 3));
    std::vector<std::byte> udp;
    BuildUDP(udp, a, 5353, d, 53, std::as_bytes(std::span("query", 5)));
    out.push_back(udp);
    // Fragments of a large datagram.
    std::vector<std::byte> big;
    BuildUDP(big, a, 5353, d, 53, std::vector<std::byte>(3000, std::byte{0x5a}));
    Fragment(big, 1280, 9, out);
    // Echo requests of both kinds in both families (ICMPv4 in IPv6 included).
    for (uint8_t proto : {ProtoICMP, ProtoICMPv6}) {
      const size_t ipLen = a.family == net::IPv4 ? 20 : 40;
      std::vector<std::byte> e(ipLen + 16);
      e[0] = std::byte{uint8_t(a.family == net::IPv4 ? 0x45 : 0x60)};
      if (a.family == net::IPv4) {
        e[3] = std::byte{uint8_t(e.size())};
        e[9] = std::byte{proto};
        std::memcpy(&e[12], a.bytes.data(), 4);
        std::memcpy(&e[16], d.bytes.data(), 4);
      } else {
        e[5] = std::byte{16};
        e[6] = std::byte{proto};
        std::memcpy(&e[8], a.bytes.data(), 16);
        std::memcpy(&e[24], d.bytes.data(), 16);
      }
      e[ipLen] = std::byte{uint8_t(proto == ProtoICMP ? ICMPEchoRequest : ICMPv6EchoRequest)};
      out.push_back(e);
    }
  }
  return out;
}

// One mangled packet: a template with random bytes changed, cut short or lengthened, or random
// bytes with a plausible first byte.
std::vector<std::byte> mangle(const std::vector<std::vector<std::byte>>& base, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  std::vector<std::byte> p;
  if (pick(8) == 0) {
    p.resize(pick(120));
    for (std::byte& b : p) b = std::byte(rng());
    if (!p.empty()) p[0] = std::byte{uint8_t(pick(2) == 0 ? 0x45 : 0x60)};
    return p;
  }
  p = base[pick(base.size())];
  const size_t edits = pick(6);
  for (size_t i = 0; i < edits && !p.empty(); i++) {
    // Most edits hit the headers, where the parser's decisions are.
    const size_t at = pick(std::min<size_t>(p.size(), pick(4) == 0 ? p.size() : 64));
    p[at] = std::byte(rng());
  }
  switch (pick(6)) {
    case 0:
      p.resize(pick(p.size() + 1));
      break;
    case 1:
      p.resize(p.size() + pick(40), std::byte(rng()));
      break;
    default:
      break;
  }
  return p;
}

TEST(PacketFuzzTest, MangledPacketsNeverMakeTheReaderTouchMemoryThatIsNotTheirs) {
  const std::vector<std::vector<std::byte>> base = templates();
  std::mt19937_64 rng(20240611);
  std::vector<net::IP> spares;
  for (int i = 2; i < 10; i++) {
    net::IP s = ip("198.18.0.0");
    s.bytes[3] = uint8_t(i);
    spares.push_back(s);
  }
  NatTable nat4(spares, 64);
  Reassembler frags(ReassemblyLimits{.maxBytes = 1 << 16, .maxDatagrams = 16, .timeout = std::chrono::seconds(30)});
  NatTable::Clock::time_point now{};
  size_t parsed = 0, built = 0;
  std::vector<std::byte> out, whole;
  std::vector<std::vector<std::byte>> pieces;
  for (int i = 0; i < 60000; i++) {
    now += std::chrono::milliseconds(1);
    // A buffer of exactly the packet's size: any access past it is an AddressSanitizer finding.
    std::vector<std::byte> mangled = mangle(base, rng);
    std::unique_ptr<std::byte[]> exact(new std::byte[std::max<size_t>(mangled.size(), 1)]);
    // An empty vector may have no buffer at all.
    if (!mangled.empty()) std::memcpy(exact.get(), mangled.data(), mangled.size());
    std::span<std::byte> raw(exact.get(), mangled.size());
    Packet p;
    if (!Parse(raw, p)) continue;
    parsed++;
    ASSERT_LE(p.l4, p.data.size());
    if (p.fragment) {
      if (frags.Add(p, now, whole)) {
        Packet w;
        if (Parse(whole, w)) {
          EXPECT_FALSE(w.fragment);
        }
      }
      continue;
    }
    (void)p.payload();
    (void)TransportChecksum(p);
    if (BuildEchoReply(out, p) || BuildEcho6Reply(out, p)) {
      Packet r;
      ASSERT_TRUE(Parse(out, r));
      built++;
    }
    for (Unreachable why : {Unreachable::Network, Unreachable::Host, Unreachable::Port}) {
      BuildUnreachable(out, p, why);
      Packet r;
      ASSERT_TRUE(Parse(out, r));
    }
    if (p.proto == ProtoTCP) {
      BuildReset(out, p);
      Packet r;
      ASSERT_TRUE(Parse(out, r));
      EXPECT_TRUE(r.tcpFlags & TCPRst);
      if (p.family == net::IPv4) {
        const FourTuple t{{p.src, p.sport}, {p.dst, p.dport}};
        NatTable::Outbound r = nat4.FromProgram(t, p.tcpFlags, p.seq, p.data, Offload{}, now);
        if (r.action == NatTable::Outbound::Dial) {
          dial::SlotConnPtr none;
          if (rng() % 4 == 0) {
            (void)nat4.Failed(r.entry);
          } else if (std::optional<NatTable::Forward> f = nat4.Connected(r.entry, none, 40000, now)) {
            Packet s;
            ASSERT_TRUE(Parse(f->syn, s));
            RewriteTCP(s, f->mapped.ip, f->mapped.port, ip("198.18.0.1"), 40000, rng() % 2 == 0);
            EXPECT_EQ(nat4.Inbound(f->mapped, now), t);
            if (rng() % 2) (void)nat4.Accepted(f->mapped);
            if (rng() % 4 == 0) nat4.Released(f->mapped, now);
          }
        } else if (r.action == NatTable::Outbound::Forward) {
          RewriteTCP(p, r.mapped.ip, r.mapped.port, ip("198.18.0.1"), r.listenerPort, rng() % 2 == 0);
        }
      }
    }
    if (p.proto == ProtoUDP) {
      BuildUDP(out, p.dst, p.dport, p.src, p.sport, p.payload());
      pieces.clear();
      Fragment(out, 576 + rng() % 1000, uint32_t(i), pieces);
      for (std::vector<std::byte>& f : pieces) {
        Packet r;
        ASSERT_TRUE(Parse(f, r));
      }
    }
    if (i % 5000 == 0) {
      (void)nat4.Sweep(now, std::chrono::seconds(1), std::chrono::seconds(2));
      frags.Sweep(now);
    }
  }
  // The loop must reach the builders, not stop at the parser.
  EXPECT_GT(parsed, 20000u);
  EXPECT_GT(built, 100u);
}

}  // namespace
}  // namespace lc::tun
