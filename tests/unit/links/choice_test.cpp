#include "links/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "links/v6.h"
#include "support/links.h"

namespace lc::links {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::Find;
using testing::MakeNic;
using testing::TestOptions;

class ChoiceTest : public ::testing::Test {
 protected:
  FakeClock clock;
  Scheduler s{TestOptions(clock, 42)};

  // Two internet adapters, both "up" for IPv4.
  void TwoUp(double wa = 1, double wb = 1) {
    s.Update({MakeNic({.name = "A", .ip4 = "10.0.0.2", .weight = wa}),
              MakeNic({.name = "B", .ip4 = "10.0.1.2", .weight = wb})});
    for (const SlotPtr& sl : s.Slots()) s.SetState(*sl, IPv4, true);
  }
  std::string Pick(Family f = IPv4, const KeySet& exclude = {}) {
    SlotPtr sl = s.acquire(f, exclude);
    return sl ? sl->Name : "";
  }
};

TEST_F(ChoiceTest, EqualWeightsSplitAtRandomAndLoadSteers) {
  TwoUp();
  int a = 0;
  const int draws = 4000;
  for (int i = 0; i < draws; i++) {
    SlotPtr sl = s.acquire(IPv4, {});
    a += sl->Name == "A";
    Scheduler::ReleaseFor(*sl, IPv4);
  }
  EXPECT_NEAR(a, draws / 2, draws / 20);

  SlotPtr held = s.AcquireNamed(IPv4, "A").value();
  SlotPtr b = Find(s, "B");
  int64_t totalB = b->total;
  for (int i = 0; i < 20; i++) {
    SlotPtr sl = s.acquire(IPv4, {});
    EXPECT_EQ(sl, b);
    Scheduler::ReleaseFor(*sl, IPv4);
  }
  EXPECT_EQ(b->total, totalB + 20);
  EXPECT_EQ(b->active, 0);
  EXPECT_EQ(held->active, 1);
  EXPECT_EQ(held->actF[IPv4], 1);
}

TEST_F(ChoiceTest, WeightsThreeToOne) {
  TwoUp(3, 1);
  EXPECT_EQ(Pick(), "A");  // 1/3 against 1
  EXPECT_EQ(Pick(), "A");  // 2/3 against 1
  // Held connections only: in the long run the heavier adapter holds about three times as many.
  for (int i = 0; i < 398; i++) (void)Pick();
  double a = static_cast<double>(Find(s, "A")->actF[IPv4]);
  double b = static_cast<double>(Find(s, "B")->actF[IPv4]);
  EXPECT_EQ(a + b, 400);
  EXPECT_NEAR(a / b, 3, 0.1);
}

TEST_F(ChoiceTest, TheTieAfterTwoIsDecidedAtRandom) {
  int heavier = 0;
  for (uint64_t seed = 1; seed <= 400; seed++) {
    Scheduler sc(TestOptions(clock, seed));
    sc.Update({MakeNic({.name = "A", .ip4 = "10.0.0.2", .weight = 3}), MakeNic({.name = "B", .ip4 = "10.0.1.2"})});
    for (const SlotPtr& sl : sc.Slots()) sc.SetState(*sl, IPv4, true);
    (void)sc.acquire(IPv4, {});
    (void)sc.acquire(IPv4, {});
    heavier += sc.acquire(IPv4, {})->Name == "A";  // 1 against 1
  }
  EXPECT_NEAR(heavier, 200, 40);
}

TEST_F(ChoiceTest, IdleTrackedConnectionsDoNotCountInAutoMode) {
  TwoUp();
  s.SetAuto(true);
  SlotPtr a = Find(s, "A");
  std::vector<FlowPtr> flows;
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(s.AcquireNamed(IPv4, "A").value(), a);
    flows.push_back(s.track(*a, IPv4));
  }
  // Busy connections count: B wins every time.
  for (int i = 0; i < 10; i++) {
    SlotPtr sl = s.acquire(IPv4, {});
    EXPECT_EQ(sl->Name, "B");
    Scheduler::ReleaseFor(*sl, IPv4);
  }
  // After 5 idle seconds A scores as if it held none: a fair split again.
  for (int i = 0; i < 5; i++) s.Tick(1s);
  int onA = 0;
  for (int i = 0; i < 1000; i++) {
    SlotPtr sl = s.acquire(IPv4, {});
    onA += sl == a;
    Scheduler::ReleaseFor(*sl, IPv4);
  }
  EXPECT_NEAR(onA, 500, 60);

  // One flow moves data again: it counts at the next tick; a held untracked connection always does.
  flows[0]->bytes += 100;
  s.Tick(1s);
  (void)s.AcquireNamed(IPv4, "A").value();  // held, untracked: load 2 against 0
  for (int i = 0; i < 10; i++) {
    SlotPtr sl = s.acquire(IPv4, {});
    EXPECT_EQ(sl->Name, "B");
    Scheduler::ReleaseFor(*sl, IPv4);
  }

  // Without auto mode every held connection counts.
  s.SetAuto(false);
  Scheduler::ReleaseFor(*a, IPv4);
  for (int i = 0; i < 9; i++) {
    s.untrack(*a, IPv4, flows[i]);
    Scheduler::ReleaseFor(*a, IPv4);
  }
  EXPECT_EQ(a->actF[IPv4], 1);
  EXPECT_EQ(Pick(), "B");
}

TEST_F(ChoiceTest, TiersUpThenCheckingThenDown) {
  s.Update({MakeNic({.name = "A", .ip4 = "10.0.0.2"}), MakeNic({.name = "B", .ip4 = "10.0.1.2"}),
            MakeNic({.name = "LAN", .ip4 = "192.168.5.2", .kind = nics::Kind::LocalNetwork})});
  SlotPtr a = Find(s, "A"), b = Find(s, "B"), lan = Find(s, "LAN");
  s.SetState(*lan, IPv4, true);
  s.SetState(*b, IPv4, true);
  // B is up, A still checking: always B; the local network is never balanced over.
  for (int i = 0; i < 20; i++) EXPECT_EQ(Pick(), "B");
  EXPECT_EQ(Pick(IPv4, {"B"}), "A");
  s.Fail(*b, IPv4, 15s);
  EXPECT_EQ(Pick(), "A");  // cooling drops B to the last tier
  s.SetState(*a, IPv4, false);
  s.SetState(*b, IPv4, false);
  // Every internet adapter down: the unfiltered choice still returns one, a picker none.
  EXPECT_NE(Pick(), "");
  const SlotFilter internet = Scheduler::internetAllow(), pool = Scheduler::poolAllow({"a", "b"});
  EXPECT_FALSE(s.acquire(IPv4, {}, &internet));
  EXPECT_FALSE(s.acquireFastest(IPv4, {}, &internet));
  EXPECT_FALSE(s.acquire(IPv4, {}, &pool));
  EXPECT_EQ(Pick(IPv4, {"A", "B"}), "");
  EXPECT_EQ(Pick(IPv6), "");  // nobody has IPv6
}

TEST_F(ChoiceTest, PoolFilterTakesAnyKindByName) {
  s.Update({MakeNic({.name = "A", .ip4 = "10.0.0.2"}),
            MakeNic({.name = "LAN", .ip4 = "192.168.5.2", .kind = nics::Kind::LocalNetwork})});
  const SlotFilter lan = Scheduler::poolAllow({"lan"});
  SlotPtr got = s.acquire(IPv4, {}, &lan);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "LAN");  // "checking" is fine for a pool
  EXPECT_FALSE(s.acquire(IPv4, {"LAN"}, &lan));
  s.Fail(*got, IPv4, 15s);
  EXPECT_FALSE(s.acquire(IPv4, {}, &lan));
}

TEST_F(ChoiceTest, Fastest) {
  s.Update({MakeNic({.name = "slow", .ip4 = "10.0.0.2"}), MakeNic({.name = "new", .ip4 = "10.0.1.2"}),
            MakeNic({.name = "LAN", .ip4 = "192.168.5.2", .kind = nics::Kind::LocalNetwork})});
  SlotPtr slow = Find(s, "slow"), fresh = Find(s, "new"), lan = Find(s, "LAN");
  slow->rtt[IPv4] = 1200000000;  // 1.2 s; "new" was never probed and counts as 1 s
  lan->rtt[IPv4] = 1000000;
  const SlotFilter internet = Scheduler::internetAllow();
  auto fastest = [&](const KeySet& exclude) { return s.acquireFastest(IPv4, exclude, &internet); };
  EXPECT_EQ(fastest({}), fresh);  // the local network is not an internet adapter
  EXPECT_EQ(fastest({"new"}), slow);
  // Equal latency: fewer held wins, although "slow" comes first in the table.
  slow->rtt[IPv4] = 0;
  Scheduler::ReleaseFor(*fresh, IPv4);
  EXPECT_EQ(fastest({}), fresh);
  EXPECT_EQ(s.acquireFastest(IPv4, {}), lan);  // no filter: any kind
}

TEST_F(ChoiceTest, AcquireNamed) {
  s.Update({MakeNic({.name = "Wi-Fi", .ip4 = "192.168.1.5"}),
            MakeNic({.name = "VPN", .ip6 = "2001:db8::7", .kind = nics::Kind::Virtual})});
  SlotPtr wifi = Find(s, "Wi-Fi");
  auto got = s.AcquireNamed(IPv4, "wi-fi");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wifi);  // "checking" is accepted
  EXPECT_EQ(wifi->active, 1);
  EXPECT_EQ(wifi->actF[IPv4], 1);
  EXPECT_EQ(wifi->total, 1);
  EXPECT_TRUE(s.AcquireNamed(IPv6, "vpn"));  // any kind

  s.Fail(*wifi, IPv4, 15s);
  struct Case {
    Family f;
    std::string_view name, msg;
  };
  const Case cases[] = {
      {IPv4, "wi-fi", "adapter \"wi-fi\" unavailable: link error, retrying shortly"},
      {IPv6, "Wi-Fi", "adapter \"Wi-Fi\" unavailable: no IPv6 address"},
      {IPv4, "VPN", "adapter \"VPN\" unavailable: no IPv4 address"},
      {IPv4, "Ethernet", "adapter \"Ethernet\" unavailable: not connected"},
      {IPv4, "tab\there", "adapter \"tab\\there\" unavailable: not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    auto r = s.AcquireNamed(c.f, c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Adapter, c.name);
    EXPECT_EQ(Error(r.error()).message, c.msg);
  }
  s.SetState(*wifi, IPv4, false);
  EXPECT_EQ(s.AcquireNamed(IPv4, "Wi-Fi").error().Message(), "adapter \"Wi-Fi\" unavailable: no internet");
  EXPECT_EQ(wifi->total, 1);  // failures hold nothing
}

TEST_F(ChoiceTest, AutoDefault) {
  s.Update({MakeNic({.name = "Wi-Fi", .ip4 = "192.168.1.5", .conn = nics::Conn::Wifi}),
            MakeNic({.name = "Ethernet", .ip4 = "10.0.0.2", .conn = nics::Conn::Ethernet})});
  EXPECT_EQ(s.AutoDefault(), "Ethernet");
  s.Fail(*Find(s, "Ethernet"), IPv4, 15s);
  EXPECT_EQ(s.AutoDefault(), "Wi-Fi");
  s.SetState(*Find(s, "Wi-Fi"), IPv4, false);
  EXPECT_EQ(s.AutoDefault(), "");

  Scheduler lanOnly(TestOptions(clock));
  lanOnly.Update({MakeNic({.name = "LAN", .ip4 = "192.168.5.2", .kind = nics::Kind::LocalNetwork})});
  EXPECT_EQ(lanOnly.AutoDefault(), "");
}

TEST(V6Policy, ModesAndTexts) {
  FakeClock clock;
  struct Adapter {
    bool v4, v6, v6down = false;
  };
  struct Case {
    std::string_view name;
    std::vector<Adapter> adapters;
    bool usable, coversAll;
  };
  const Case cases[] = {
      {"both families everywhere", {{true, true}, {true, true}}, true, true},
      {"one adapter without IPv6", {{true, true}, {true, false}}, true, false},
      {"IPv6 only", {{false, true}}, true, true},
      {"no IPv6 anywhere", {{true, false}}, false, false},
      {"IPv6 without internet", {{true, true, true}}, false, false},
      {"no adapters", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler s(TestOptions(clock));
    std::vector<nics::Nic> scan;
    for (size_t i = 0; i < c.adapters.size(); i++) {
      std::string n = std::to_string(i + 2);
      scan.push_back(MakeNic({.name = "nic" + n,
                              .ip4 = c.adapters[i].v4 ? "10.0." + n + ".2" : "",
                              .ip6 = c.adapters[i].v6 ? "2001:db8::" + n : ""}));
    }
    // A local-network adapter without IPv6 never stands in the way.
    scan.push_back(MakeNic({.name = "LAN", .ip4 = "192.168.5.2", .kind = nics::Kind::LocalNetwork}));
    s.Update(scan);
    for (size_t i = 0; i < c.adapters.size(); i++) {
      if (c.adapters[i].v6down) s.SetState(*s.Slots()[i], IPv6, false);
    }
    EXPECT_EQ(s.V6Usable(), c.usable);
    EXPECT_EQ(s.V6CoversAll(), c.coversAll);

    V6Policy p;
    EXPECT_EQ(p.V6Mode(), IPv6Mode::Auto);
    EXPECT_EQ(p.V6Allowed(s), c.coversAll);
    EXPECT_EQ(p.V6State(s), c.coversAll ? "auto: balanced (every adapter has IPv6)"
                                        : "auto: refused, apps fall back to IPv4 so every adapter is used (not "
                                          "every adapter has IPv6)");
    p.SetV6Mode(IPv6Mode::On);
    EXPECT_EQ(p.V6Allowed(s), c.usable);
    EXPECT_EQ(p.V6State(s), "on (balanced over the adapters that have IPv6)");
    p.SetV6Mode(IPv6Mode::Off);
    EXPECT_FALSE(p.V6Allowed(s));
    EXPECT_EQ(p.V6State(s), "off (refused, apps use IPv4)");
  }
}

TEST(V6Policy, ParseV6Mode) {
  EXPECT_EQ(ParseV6Mode("auto").value(), IPv6Mode::Auto);
  EXPECT_EQ(ParseV6Mode("on").value(), IPv6Mode::On);
  EXPECT_EQ(ParseV6Mode("off").value(), IPv6Mode::Off);
  for (std::string_view bad : {"ON", "", " on", "yes"}) {
    Result<IPv6Mode> r = ParseV6Mode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "-ipv6 must be auto, on or off, got \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace lc::links
