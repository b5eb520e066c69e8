#include "tun/nat.h"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

namespace lc::tun {
namespace {

using namespace std::chrono_literals;
using Clock = NatTable::Clock;

net::IP ip(const char* text) { return *net::ParseIP(text); }

std::vector<net::IP> spares(int n) {
  std::vector<net::IP> out;
  for (int i = 0; i < n; i++) {
    net::IP a = ip("198.18.0.0");
    a.bytes[3] = uint8_t(2 + i);
    out.push_back(a);
  }
  return out;
}

const Endpoint listener{ip("198.18.0.1"), 40000};
const FourTuple conn{{ip("198.18.0.1"), 51000}, {ip("10.9.0.1"), 7}};

TEST(NatTest, ASynMapsAConnectionAndItsRetransmissionKeepsTheMapping) {
  NatTable t(listener, spares(2), 16);
  const Clock::time_point now{};
  std::optional<Endpoint> m = t.Outbound(conn, true, 100, now);
  ASSERT_TRUE(m);
  EXPECT_NE(m->ip, listener.ip);
  EXPECT_GE(m->port, FirstMappedPort);
  EXPECT_EQ(t.Outbound(conn, true, 100, now), m) << "retransmitted SYN";
  EXPECT_EQ(t.Outbound(conn, false, 101, now), m) << "later segments";
  EXPECT_EQ(t.Inbound(*m, now), conn);
  EXPECT_EQ(t.Accepted(*m), conn);
  // A segment of no known connection has no mapping.
  FourTuple other = conn;
  other.app.port = 1;
  EXPECT_FALSE(t.Outbound(other, false, 5, now));
  EXPECT_FALSE(t.Inbound({listener.ip, 9}, now));
}

TEST(NatTest, ANewSynOnARecentlyUsedFourTupleReplacesTheEntry) {
  NatTable t(listener, spares(1), 16);
  Clock::time_point now{};
  std::optional<Endpoint> first = t.Outbound(conn, true, 100, now);
  ASSERT_TRUE(t.Accepted(*first));
  t.Released(*first, now);
  // The old connection's last segments still pass both ways for a while.
  EXPECT_EQ(t.Outbound(conn, false, 200, now), first);
  EXPECT_EQ(t.Inbound(*first, now), conn);
  std::optional<Endpoint> second = t.Outbound(conn, true, 999, now + 1s);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first) << "a new connection must never meet the old one's socket";
  EXPECT_EQ(t.Outbound(conn, false, 1000, now + 1s), second);
  // Even before the old one was released.
  std::optional<Endpoint> third = t.Outbound(conn, true, 5000, now + 2s);
  EXPECT_NE(third, second);
  EXPECT_EQ(t.Outbound(conn, false, 5001, now + 2s), third);
}

TEST(NatTest, ConnectionsBeingSetUpAreLimited) {
  NatTable t(listener, spares(1), 2);
  const Clock::time_point now{};
  FourTuple a = conn, b = conn, c = conn;
  b.app.port++;
  c.app.port += 2;
  std::optional<Endpoint> ma = t.Outbound(a, true, 1, now);
  ASSERT_TRUE(ma);
  ASSERT_TRUE(t.Outbound(b, true, 1, now));
  EXPECT_FALSE(t.Outbound(c, true, 1, now)) << "beyond the limit the SYN is dropped";
  ASSERT_TRUE(t.Accepted(*ma));
  EXPECT_TRUE(t.Outbound(c, true, 1, now)) << "an accept makes room";
  EXPECT_EQ(t.Pending(), 2u);
}

TEST(NatTest, SweepsDropEndedAndNeverAcceptedEntriesAfterTheLinger) {
  NatTable t(listener, spares(1), 16);
  Clock::time_point now{};
  std::optional<Endpoint> done = t.Outbound(conn, true, 1, now);
  ASSERT_TRUE(t.Accepted(*done));
  t.Released(*done, now);
  FourTuple live = conn, stuck = conn;
  live.app.port = 1;
  stuck.app.port = 2;
  std::optional<Endpoint> ml = t.Outbound(live, true, 1, now);
  ASSERT_TRUE(t.Accepted(*ml));
  std::optional<Endpoint> ms = t.Outbound(stuck, true, 1, now);
  t.Sweep(now + 30s, 60s);
  EXPECT_EQ(t.Size(), 3u);
  t.Sweep(now + 61s, 60s);  // the released one goes; the one never accepted ends now
  EXPECT_FALSE(t.Inbound(*done, now + 61s));
  EXPECT_EQ(t.Pending(), 0u);
  t.Sweep(now + 122s, 60s);
  EXPECT_FALSE(t.Inbound(*ms, now + 122s));
  EXPECT_EQ(t.Inbound(*ml, now + 122s), live) << "a live connection stays however idle";
  EXPECT_EQ(t.Size(), 1u);
}

TEST(NatTest, ManyShortConnectionsOnOneFourTupleAllGetFreshMappingsAndTheTableStaysSmall) {
  NatTable t(listener, spares(253), 2048);
  Clock::time_point now{};
  std::set<std::pair<uint32_t, uint16_t>> seen;
  for (int i = 0; i < 12000; i++) {
    now += 1ms;
    std::optional<Endpoint> m = t.Outbound(conn, true, uint32_t(i * 7919), now);
    ASSERT_TRUE(m) << i;
    uint32_t a = 0;
    std::memcpy(&a, m->ip.bytes.data(), 4);
    EXPECT_TRUE(seen.emplace(a, m->port).second) << "mapping reused at connection " << i;
    ASSERT_TRUE(t.Accepted(*m));
    t.Released(*m, now);
    if (i % 1000 == 0) t.Sweep(now, 1s);
  }
  t.Sweep(now + 2s, 1s);
  EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace lc::tun
