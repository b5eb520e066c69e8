#include "links/scheduler.h"

#include <gtest/gtest.h>

#include "support/links.h"

namespace lc::links {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::Find;
using testing::G;
using testing::MakeNic;
using testing::TestOptions;

class SchedulerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  Scheduler s{TestOptions(clock)};

  // Puts some history on a slot: probed, estimated, cooling, weighted, counted.
  void Season(Slot& sl) {
    s.SetState(sl, IPv4, true);
    s.SetState(sl, IPv6, true);
    G(sl).lastProbe = {clock.Func()(), clock.Func()()};
    G(sl).peak = {4e6, 2e6};
    G(sl).weight = {0.5, 0.25};
    sl.total = 7;
    sl.bytesIn[IPv4] = 1000;
    s.Fail(sl, IPv6, 15s);
  }
};

TEST_F(SchedulerTest, SameAdaptersAgainKeepEverythingInAutoMode) {
  s.SetAuto(true);
  std::vector<nics::Nic> scan = {MakeNic({.name = "Wi-Fi", .ip4 = "192.168.1.5", .ip6 = "2001:db8::5", .weight = 2})};
  s.Update(scan);
  SlotPtr sl = Find(s, "Wi-Fi");
  ASSERT_TRUE(sl);
  Season(*sl);
  std::vector<SlotStats> before = s.Snapshot();

  s.Update(scan);
  EXPECT_EQ(s.Snapshot(), before);
  EXPECT_EQ(Find(s, "Wi-Fi"), sl);
  EXPECT_TRUE(G(*sl).cooling(IPv6, s.now()));

  // With fixed weights a re-scan rewrites both weights from discovery.
  s.SetAuto(false);
  s.Update(scan);
  EXPECT_EQ(G(*sl).weight, (std::array<double, 2>{2, 2}));
}

TEST_F(SchedulerTest, AddressChangeResetsOnlyThatFamily) {
  s.SetAuto(true);
  s.Update({MakeNic({.name = "Ethernet", .ip4 = "10.0.0.2", .ip6 = "2001:db8::2"})});
  SlotPtr sl = Find(s, "Ethernet");
  Season(*sl);
  s.Fail(*sl, IPv4, 15s);

  s.Update({MakeNic({.name = "Ethernet", .ip4 = "10.0.0.3", .ip6 = "2001:db8::2"})});
  EXPECT_EQ(sl->ip(IPv4), asio::ip::make_address("10.0.0.3"));
  EXPECT_EQ(G(*sl).state[IPv4], LinkState::Checking);
  EXPECT_TRUE(IsZero(G(*sl).lastProbe[IPv4]));
  EXPECT_FALSE(G(*sl).cooling(IPv4, s.now()));
  EXPECT_EQ(G(*sl).peak[IPv4], 0);
  EXPECT_EQ(G(*sl).weight[IPv4], 1);
  // The IPv6 side is untouched.
  EXPECT_EQ(G(*sl).state[IPv6], LinkState::Up);
  EXPECT_FALSE(IsZero(G(*sl).lastProbe[IPv6]));
  EXPECT_TRUE(G(*sl).cooling(IPv6, s.now()));
  EXPECT_EQ(G(*sl).peak[IPv6], 2e6);
  EXPECT_EQ(G(*sl).weight[IPv6], 0.25);
  EXPECT_EQ(sl->total, 7);

  // Losing the address counts as a change too.
  s.Update({MakeNic({.name = "Ethernet", .ip6 = "2001:db8::2"})});
  EXPECT_FALSE(G(*sl).hasAddr(IPv4));
  EXPECT_EQ(G(*sl).state[IPv6], LinkState::Up);
}

TEST_F(SchedulerTest, NewInterfaceIndexUnderTheSameNameIsCheckedAfresh) {
  s.SetAuto(true);
  s.Update({MakeNic({.name = "Phone", .ip4 = "172.20.10.2", .ip6 = "2001:db8::2", .index = 7})});
  SlotPtr sl = Find(s, "Phone");
  Season(*sl);
  G(*sl).linkPrimed = true;

  // Reconnected: same name and addresses, new interface.
  s.Update({MakeNic({.name = "Phone", .ip4 = "172.20.10.2", .ip6 = "2001:db8::2", .index = 9})});
  EXPECT_EQ(Find(s, "Phone"), sl);
  EXPECT_EQ(sl->Index, 9);
  for (Family f : {IPv4, IPv6}) {
    EXPECT_EQ(G(*sl).state[f], LinkState::Checking);
    EXPECT_TRUE(IsZero(G(*sl).lastProbe[f]));
    EXPECT_FALSE(G(*sl).cooling(f, s.now()));
  }
  EXPECT_FALSE(G(*sl).linkPrimed);
  EXPECT_EQ(sl->total, 7);
}

TEST_F(SchedulerTest, VanishedAdapterStaysWhileConnectionsHoldIt) {
  s.Update({MakeNic({.name = "Wi-Fi", .ip4 = "192.168.1.5"}), MakeNic({.name = "Ethernet", .ip4 = "10.0.0.2"})});
  SlotPtr a = s.AcquireNamed(IPv4, "Wi-Fi").value();
  SlotPtr b = s.AcquireNamed(IPv4, "wi-fi").value();
  ASSERT_EQ(a, b);

  s.Update({MakeNic({.name = "Ethernet", .ip4 = "10.0.0.2"})});
  std::vector<SlotStats> rows = s.Snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "Wi-Fi");
  EXPECT_FALSE(rows[0].Present);
  EXPECT_EQ(rows[0].Active, 2);
  // A slot that is not present is never chosen, even by name.
  EXPECT_EQ(s.AcquireNamed(IPv4, "Wi-Fi").error().Why, "not connected");

  Scheduler::ReleaseFor(*a, IPv4);
  s.Update({MakeNic({.name = "Ethernet", .ip4 = "10.0.0.2"})});
  EXPECT_TRUE(Find(s, "Wi-Fi"));
  Scheduler::ReleaseFor(*b, IPv4);
  EXPECT_TRUE(Find(s, "Wi-Fi"));  // only a re-scan removes it
  s.Update({MakeNic({.name = "Ethernet", .ip4 = "10.0.0.2"})});
  EXPECT_FALSE(Find(s, "Wi-Fi"));
  EXPECT_EQ(s.Snapshot().size(), 1u);
}

TEST_F(SchedulerTest, RenamedAdapterIsANewSlot) {
  s.Update({MakeNic({.name = "Ethernet", .ip4 = "10.0.0.2", .index = 4})});
  SlotPtr old = Find(s, "Ethernet");
  SlotPtr held = s.acquire(IPv4, {});
  ASSERT_EQ(held, old);

  s.Update({MakeNic({.name = "Office LAN", .ip4 = "10.0.0.2", .index = 4})});
  std::vector<SlotStats> rows = s.Snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "Ethernet");
  EXPECT_FALSE(rows[0].Present);
  EXPECT_EQ(rows[1].Name, "Office LAN");
  EXPECT_EQ(rows[1].State, "checking");

  Scheduler::ReleaseFor(*held, IPv4);
  s.Update({MakeNic({.name = "Office LAN", .ip4 = "10.0.0.2", .index = 4})});
  ASSERT_EQ(s.Snapshot().size(), 1u);
  EXPECT_EQ(s.Snapshot()[0].Name, "Office LAN");
}

TEST_F(SchedulerTest, AddressesAreNormalised) {
  s.Update({MakeNic({.name = "a", .ip4 = "10.0.0.2", .ip6 = "::ffff:10.0.0.2"})});
  SlotPtr sl = Find(s, "a");
  EXPECT_TRUE(G(*sl).hasAddr(IPv4));
  EXPECT_FALSE(G(*sl).hasAddr(IPv6));
}

TEST_F(SchedulerTest, ProbeResultsAndFailures) {
  s.Update({MakeNic({.name = "Wi-Fi", .ip4 = "192.168.1.5"})});
  SlotPtr sl = Find(s, "Wi-Fi");
  s.Fail(*sl, IPv4, 15s);
  EXPECT_EQ(sl->failed, 1);
  clock.Advance(14s);
  EXPECT_TRUE(G(*sl).cooling(IPv4, s.now()));
  clock.Advance(1s);
  EXPECT_FALSE(G(*sl).cooling(IPv4, s.now()));

  s.Fail(*sl, IPv4, 15s);
  s.SetState(*sl, IPv4, false);
  EXPECT_EQ(G(*sl).state[IPv4], LinkState::NoInternet);
  EXPECT_TRUE(G(*sl).cooling(IPv4, s.now()));  // a failed probe leaves the cool-down alone
  s.SetState(*sl, IPv4, true);
  EXPECT_EQ(G(*sl).state[IPv4], LinkState::Up);
  EXPECT_FALSE(G(*sl).cooling(IPv4, s.now()));
}

TEST_F(SchedulerTest, SnapshotRowsAndTheirJson) {
  s.Update({MakeNic({.name = "v6only", .ip6 = "2001:db8::9", .conn = nics::Conn::Wifi}),
            MakeNic({.name = "LAN", .ip4 = "192.168.7.2", .kind = nics::Kind::LocalNetwork})});
  SlotPtr v6 = Find(s, "v6only");
  v6->bytesIn[IPv4] = 10;
  v6->bytesIn[IPv6] = 5;
  v6->rtt[IPv4] = 12500000;
  v6->setLimit(50, 10, s.now());
  s.SetState(*v6, IPv6, false);

  std::vector<SlotStats> rows = s.Snapshot();
  ASSERT_EQ(rows.size(), 2u);
  const SlotStats& r = rows[0];
  EXPECT_EQ(r.IP, "");
  EXPECT_EQ(r.State, "-");
  EXPECT_EQ(r.IP6, "2001:db8::9");
  EXPECT_EQ(r.State6, "no internet");
  EXPECT_EQ(r.Conn, "wifi");
  EXPECT_EQ(r.Kind, "internet");
  EXPECT_EQ(r.BytesIn, 15);
  EXPECT_EQ(r.Latency, 12.5);
  EXPECT_EQ(r.Limit, (Speed{50, 10}));
  EXPECT_EQ(rows[1].Kind, "local network");
  EXPECT_EQ(rows[1].State6, "-");
}

TEST(SlotLimit, BuildsFreshBucketsFromMbits) {
  Slot sl("Wi-Fi", 3);
  SteadyTime now = SteadyTime{} + 100s;
  sl.setLimit(10, 0, now);
  std::shared_ptr<const LimitPair> p = sl.limit.load();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->in);
  EXPECT_EQ(p->in->rate, 1250000);
  EXPECT_EQ(p->in->burst, 62500);
  EXPECT_EQ(p->in->tokens, 62500);
  EXPECT_EQ(p->in->last, now);
  EXPECT_EQ(p->chunkIn, 16384);
  EXPECT_FALSE(p->out);
  EXPECT_EQ(p->chunkOut, 0);
  EXPECT_EQ(p->speed, (Speed{10, 0}));

  sl.setLimit(0, 100, now);
  p = sl.limit.load();
  EXPECT_FALSE(p->in);
  EXPECT_EQ(p->out->burst, 625000);
  EXPECT_EQ(p->chunkOut, 62500);

  sl.setLimit(0.1, 10000, now);  // small rates keep the floors, large ones the ceiling
  p = sl.limit.load();
  EXPECT_EQ(p->in->burst, 16384);
  EXPECT_EQ(p->chunkIn, 16384);
  EXPECT_EQ(p->chunkOut, 1048576);

  sl.setLimit(0, 0, now);
  EXPECT_FALSE(sl.limit.load());
}

TEST_F(SchedulerTest, LinkTotalsOnlyForPresentPrimedSlots) {
  std::map<int, nics::OctetCounts> counters = {{1, {100, 50}}, {2, {7, 8}}};
  Scheduler sc([&] {
    SchedulerOptions o = TestOptions(clock);
    o.octets = [&](int index) -> std::optional<nics::OctetCounts> {
      auto it = counters.find(index);
      if (it == counters.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }());
  sc.Update({MakeNic({.name = "a", .ip4 = "10.0.0.2", .index = 1}),
             MakeNic({.name = "b", .ip4 = "10.0.1.2", .index = 2}),
             MakeNic({.name = "c", .ip4 = "10.0.2.2", .index = 3})});
  EXPECT_TRUE(sc.LinkTotals().empty());
  sc.Tick(1s);
  std::map<std::string, nics::OctetCounts> got = sc.LinkTotals();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["a"].in, 100u);
  EXPECT_EQ(got["b"].out, 8u);

  sc.Update({MakeNic({.name = "a", .ip4 = "10.0.0.2", .index = 1})});
  EXPECT_EQ(sc.LinkTotals().size(), 1u);
}

}  // namespace
}  // namespace lc::links
