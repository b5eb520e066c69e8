#include "tun/nat.h"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "tun/packet.h"

namespace lc::tun {
namespace {

using namespace std::chrono_literals;
using Clock = NatTable::Clock;
using Action = NatTable::Outbound::Action;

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

constexpr uint16_t listenerPort = 40000;
const FourTuple conn{{ip("198.18.0.1"), 51000}, {ip("10.9.0.1"), 7}};
const std::vector<std::byte> synBytes{std::byte{0x45}, std::byte{1}, std::byte{2}};

// A table whose segments are sent with fixed bytes (only a SYN's are kept).
struct Table {
  NatTable t;
  explicit Table(int nSpares = 2, size_t maxPending = 16) : t(spares(nSpares), maxPending) {}
  NatTable::Outbound send(const FourTuple& c, uint8_t flags, uint32_t seq, Clock::time_point now) {
    return t.FromProgram(c, flags, seq, synBytes, Offload{}, now);
  }
  // A SYN dialled and connected: its mapped end.
  Endpoint connect(const FourTuple& c, uint32_t seq, Clock::time_point now) {
    NatTable::Outbound r = send(c, TCPSyn, seq, now);
    EXPECT_EQ(r.action, Action::Dial);
    dial::SlotConnPtr none;
    std::optional<NatTable::Forward> f = t.Connected(r.entry, none, listenerPort, now);
    EXPECT_TRUE(f);
    return f ? f->mapped : Endpoint{};
  }
};

TEST(NatTest, ASynIsHeldWhileItsDialRunsAndForwardedOnceConnected) {
  Table tb;
  const Clock::time_point now{};
  NatTable::Outbound r = tb.send(conn, TCPSyn, 100, now);
  ASSERT_EQ(r.action, Action::Dial);
  ASSERT_TRUE(r.entry);
  EXPECT_EQ(r.entry->orig, conn);
  EXPECT_EQ(tb.send(conn, TCPSyn, 100, now).action, Action::Absorb) << "retransmitted SYN while dialling";
  EXPECT_EQ(tb.t.Pending(), 1u);
  dial::SlotConnPtr none;
  std::optional<NatTable::Forward> f = tb.t.Connected(r.entry, none, listenerPort, now);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->syn, synBytes) << "the held SYN comes back to be forwarded";
  EXPECT_GE(f->mapped.port, FirstMappedPort);
  NatTable::Outbound again = tb.send(conn, TCPSyn, 100, now);
  EXPECT_EQ(again.action, Action::Forward) << "a retransmission after the dial goes to the listener";
  EXPECT_EQ(again.mapped, f->mapped);
  EXPECT_EQ(again.listenerPort, listenerPort);
  EXPECT_EQ(tb.send(conn, TCPAck, 101, now).mapped, f->mapped) << "later segments";
  EXPECT_EQ(tb.t.Inbound(f->mapped, now), conn);
  std::optional<NatTable::Accept> a = tb.t.Accepted(f->mapped);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->orig, conn);
  EXPECT_EQ(tb.t.Pending(), 0u);
  EXPECT_FALSE(tb.t.Accepted(f->mapped)) << "accepted once";
  // A segment of no known connection is refused; a stray reset is dropped.
  FourTuple other = conn;
  other.app.port = 1;
  EXPECT_EQ(tb.send(other, TCPAck, 5, now).action, Action::Refuse);
  EXPECT_EQ(tb.send(other, TCPRst, 5, now).action, Action::Drop);
  EXPECT_FALSE(tb.t.Inbound({ip("198.18.0.1"), 9}, now));
}

TEST(NatTest, AFailedDialGivesBackItsSynAndFreesTheFourTuple) {
  Table tb;
  const Clock::time_point now{};
  NatTable::Outbound r = tb.send(conn, TCPSyn, 100, now);
  std::optional<std::vector<std::byte>> syn = tb.t.Failed(r.entry);
  ASSERT_TRUE(syn);
  EXPECT_EQ(*syn, synBytes);
  EXPECT_EQ(tb.t.Pending(), 0u);
  EXPECT_FALSE(tb.t.Failed(r.entry)) << "answered once";
  EXPECT_EQ(tb.send(conn, TCPSyn, 100, now).action, Action::Dial) << "the program's next try dials afresh";
}

TEST(NatTest, AProgramsResetEndsAConnectionNotYetAcceptedAtOnce) {
  Table tb;
  const Clock::time_point now{};
  // While dialling: the dial is to stop, nothing goes on.
  NatTable::Outbound r = tb.send(conn, TCPSyn, 100, now);
  NatTable::Outbound rst = tb.send(conn, TCPRst, 101, now);
  EXPECT_EQ(rst.action, Action::Drop);
  ASSERT_EQ(rst.ended.size(), 1u);
  EXPECT_EQ(rst.ended[0].entry, r.entry);
  EXPECT_EQ(tb.t.Pending(), 0u);
  dial::SlotConnPtr none;
  EXPECT_FALSE(tb.t.Connected(r.entry, none, listenerPort, now)) << "a dial that ends after the reset is dropped";
  // Forwarded, not yet accepted: the reset goes on to the listener, the entry stops counting.
  FourTuple c2 = conn;
  c2.app.port++;
  Endpoint m = tb.connect(c2, 5, now);
  NatTable::Outbound rst2 = tb.send(c2, TCPRst | TCPAck, 6, now);
  EXPECT_EQ(rst2.action, Action::Forward);
  EXPECT_EQ(rst2.mapped, m);
  EXPECT_EQ(rst2.ended.size(), 1u);
  EXPECT_EQ(tb.t.Pending(), 0u);
  EXPECT_FALSE(tb.t.Accepted(m)) << "a connection the program reset is not accepted";
}

// A burst of SYNs that are never answered (a port scan) never locks the source out: at its limit
// each new SYN evicts the oldest connection not yet accepted, and other sources are untouched.
TEST(NatTest, TheOldestPendingConnectionOfASourceGivesWayAtItsLimit) {
  Table tb(2, 3);
  const Clock::time_point now{};
  std::vector<NatEntryPtr> entries;
  for (uint16_t port = 1; port <= 3; port++) {
    FourTuple c = conn;
    c.dest.port = port;
    NatTable::Outbound r = tb.send(c, TCPSyn, 1, now);
    ASSERT_EQ(r.action, Action::Dial);
    EXPECT_TRUE(r.ended.empty());
    entries.push_back(r.entry);
  }
  FourTuple other = conn;
  other.app.ip = ip("198.18.0.7");
  EXPECT_EQ(tb.send(other, TCPSyn, 1, now).action, Action::Dial) << "another source has its own limit";
  for (uint16_t port = 4; port <= 2050; port++) {
    FourTuple c = conn;
    c.dest.port = port;
    NatTable::Outbound r = tb.send(c, TCPSyn, 1, now);
    ASSERT_EQ(r.action, Action::Dial) << port;
    ASSERT_EQ(r.ended.size(), 1u) << port;
    if (port <= 6) {
      EXPECT_EQ(r.ended[0].entry, entries[port - 4u]) << "the oldest first";
    }
  }
  EXPECT_EQ(tb.t.Pending(), 4u);
  // An accept makes room without evicting.
  FourTuple c = conn;
  c.dest.port = 3000;
  Endpoint m = tb.connect(c, 1, now);  // evicts one to get in
  ASSERT_TRUE(tb.t.Accepted(m));
  c.dest.port = 3001;
  EXPECT_TRUE(tb.send(c, TCPSyn, 1, now).ended.empty());
}

TEST(NatTest, ANewSynOnARecentlyUsedFourTupleReplacesTheEntry) {
  Table tb(1);
  Clock::time_point now{};
  Endpoint first = tb.connect(conn, 100, now);
  ASSERT_TRUE(tb.t.Accepted(first));
  tb.t.Released(first, now);
  // The old connection's last segments still pass both ways for a while.
  EXPECT_EQ(tb.send(conn, TCPAck, 200, now).mapped, first);
  EXPECT_EQ(tb.t.Inbound(first, now), conn);
  Endpoint second = tb.connect(conn, 999, now + 1s);
  EXPECT_NE(second, first) << "a new connection must never meet the old one's socket";
  EXPECT_EQ(tb.send(conn, TCPAck, 1000, now + 1s).mapped, second);
  // Even before the old one was accepted.
  Endpoint third = tb.connect(conn, 5000, now + 2s);
  EXPECT_NE(third, second);
  EXPECT_EQ(tb.send(conn, TCPAck, 5001, now + 2s).mapped, third);
  EXPECT_FALSE(tb.t.Accepted(second)) << "the replaced connection";
}

TEST(NatTest, SweepsDropEndedEntriesAndEndThoseNeverAccepted) {
  Table tb(1);
  Clock::time_point now{};
  Endpoint done = tb.connect(conn, 1, now);
  ASSERT_TRUE(tb.t.Accepted(done));
  tb.t.Released(done, now);
  FourTuple live = conn, stuck = conn;
  live.app.port = 1;
  stuck.app.port = 2;
  Endpoint ml = tb.connect(live, 1, now);
  ASSERT_TRUE(tb.t.Accepted(ml));
  Endpoint ms = tb.connect(stuck, 1, now);
  EXPECT_TRUE(tb.t.Sweep(now + 15s, 60s, 20s).empty());
  EXPECT_EQ(tb.t.Size(), 3u);
  std::vector<NatEnded> ended = tb.t.Sweep(now + 21s, 60s, 20s);  // the one never accepted ends
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_EQ(tb.t.Pending(), 0u);
  (void)tb.t.Sweep(now + 61s, 60s, 20s);  // the released one goes
  EXPECT_FALSE(tb.t.Inbound(done, now + 61s));
  (void)tb.t.Sweep(now + 82s, 60s, 20s);
  EXPECT_FALSE(tb.t.Inbound(ms, now + 82s));
  EXPECT_EQ(tb.t.Inbound(ml, now + 82s), live) << "a live connection stays however idle";
  EXPECT_EQ(tb.t.Size(), 1u);
}

// Out of descriptors, the connection that has waited longest for its accept gives up its outbound
// side, so that an accept can go ahead.
TEST(NatTest, TheOldestForwardedEntryGivesWayForAnAccept) {
  Table tb(1);
  Clock::time_point now{};
  FourTuple a = conn, b = conn;
  b.app.port++;
  Endpoint ma = tb.connect(a, 1, now);
  Endpoint mb = tb.connect(b, 1, now + 1s);
  std::optional<NatEnded> given = tb.t.EndOldestForwarded();
  ASSERT_TRUE(given);
  EXPECT_EQ(given->entry->orig, a);
  EXPECT_FALSE(tb.t.Accepted(ma));
  EXPECT_TRUE(tb.t.Accepted(mb));
  EXPECT_FALSE(tb.t.EndOldestForwarded()) << "nothing else waits for its accept";
}

TEST(NatTest, ManyShortConnectionsOnOneFourTupleAllGetFreshMappingsAndTheTableStaysSmall) {
  Table tb(253, 2048);
  Clock::time_point now{};
  std::set<std::pair<uint32_t, uint16_t>> seen;
  for (int i = 0; i < 12000; i++) {
    now += 1ms;
    Endpoint m = tb.connect(conn, uint32_t(i * 7919), now);
    uint32_t a = 0;
    std::memcpy(&a, m.ip.bytes.data(), 4);
    EXPECT_TRUE(seen.emplace(a, m.port).second) << "mapping reused at connection " << i;
    ASSERT_TRUE(tb.t.Accepted(m));
    tb.t.Released(m, now);
    if (i % 1000 == 0) (void)tb.t.Sweep(now, 1s, 20s);
  }
  (void)tb.t.Sweep(now + 2s, 1s, 20s);
  EXPECT_EQ(tb.t.Size(), 0u);
}

}  // namespace
}  // namespace lc::tun
