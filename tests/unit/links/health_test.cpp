// The tick's arithmetic and the probe schedule, on a fake clock.

#include <cmath>

#include <gtest/gtest.h>

#include "links/scheduler.h"
#include "support/links.h"

namespace lc::links {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::Find;
using testing::G;
using testing::MakeNic;
using testing::TestOptions;

class TickTest : public ::testing::Test {
 protected:
  FakeClock clock;
  std::map<int, nics::OctetCounts> counters;  // by interface index; missing: unreadable
  Scheduler s{[this] {
    SchedulerOptions o = TestOptions(clock);
    o.octets = [this](int index) -> std::optional<nics::OctetCounts> {
      auto it = counters.find(index);
      if (it == counters.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }()};

  void Adapters(int n) {
    std::vector<nics::Nic> scan;
    for (int i = 0; i < n; i++) {
      scan.push_back(
          MakeNic({.name = std::string(1, char('A' + i)), .ip4 = "10.0." + std::to_string(i) + ".2", .index = i + 1}));
    }
    s.Update(scan);
  }
  // Moves bytes per second received on an adapter's IPv4 side for one 1-second tick each.
  void Carry(const std::map<std::string, double>& rates) {
    for (const auto& [name, r] : rates) Find(s, name)->bytesIn[IPv4] += static_cast<int64_t>(r);
    clock.Advance(1s);
    s.Tick(1s);
  }
  double Peak(std::string_view name) { return G(Find(s, name)).peak[IPv4]; }
  double Weight(std::string_view name) { return G(Find(s, name)).weight[IPv4]; }
};

TEST_F(TickTest, EstimateRisesAtOnceAndFallsSlowly) {
  Adapters(1);
  Carry({{"A", 1000000}});
  EXPECT_EQ(Peak("A"), 1000000);
  EXPECT_EQ(G(Find(s, "A")).rateIn[IPv4], 1000000);
  Carry({{"A", 500000}});
  EXPECT_NEAR(Peak("A"), 1000000 - (1 - std::exp(-1.0 / 30)) * 500000, 1e-6);
  EXPECT_NEAR(Peak("A"), 983608, 1);
  // Above the estimate it follows with a 2-second time constant.
  double before = Peak("A");
  Carry({{"A", 3000000}});
  EXPECT_NEAR(Peak("A"), before + (1 - std::exp(-0.5)) * (3000000 - before), 1e-6);
}

TEST_F(TickTest, LittleTrafficIsQuiet) {
  Adapters(1);
  Carry({{"A", 40000}});
  EXPECT_EQ(Peak("A"), 0);
  Carry({{"A", 1000000}});
  Carry({{"A", 49999}});  // busy only from 50 kB/s and 5 % of the estimate
  EXPECT_EQ(Peak("A"), 1000000);
}

TEST_F(TickTest, RatesPerFamilyOverTheElapsedTime) {
  Adapters(1);
  SlotPtr a = Find(s, "A");
  a->bytesIn[IPv6] += 3000;
  a->bytesOut[IPv6] += 1000;
  a->bytesOut[IPv4] += 500;
  s.Tick(2s);
  EXPECT_EQ(G(*a).rateIn[IPv6], 1500);
  EXPECT_EQ(G(*a).rateOut[IPv6], 500);
  EXPECT_EQ(G(*a).rateOut[IPv4], 250);
  EXPECT_EQ(G(*a).rateIn[IPv4], 0);
  s.Tick(0ns);  // nothing elapsed: nothing changes
  EXPECT_EQ(G(*a).rateIn[IPv6], 1500);
  s.Tick(1s);
  EXPECT_EQ(G(*a).rateIn[IPv6], 0);
}

TEST_F(TickTest, QuietDriftCreepsTowardsHalfTheBest) {
  Adapters(3);
  Carry({{"A", 4000000}});
  G(Find(s, "B")).peak[IPv4] = 1900000;
  G(Find(s, "C")).peak[IPv4] = 2500000;
  Carry({{"A", 4000000}});
  EXPECT_NEAR(Peak("B"), 1900000 * 1.03, 1e-6);
  EXPECT_EQ(Peak("C"), 2500000);  // above half the best: never falls while quiet
  Carry({{"A", 4000000}});
  EXPECT_EQ(Peak("B"), 2000000);  // the ceiling
  Carry({{"A", 4000000}});
  EXPECT_EQ(Peak("B"), 2000000);
}

TEST_F(TickTest, AutomaticWeights) {
  Adapters(3);
  s.SetAuto(true);
  Carry({{"A", 4000000}, {"B", 1000000}, {"C", 100000}});
  EXPECT_EQ(Weight("A"), 1);
  EXPECT_EQ(Weight("B"), 0.25);
  EXPECT_EQ(Weight("C"), 0.05);  // 0.025 is below the floor

  // One adapter still below 50 kB/s: everyone balances equally.
  G(Find(s, "C")).peak[IPv4] = 30000;
  Carry({{"A", 4000000}, {"B", 1000000}});
  EXPECT_EQ(Weight("A"), 1);
  EXPECT_EQ(Weight("B"), 1);
  EXPECT_EQ(Weight("C"), 1);

  // A single internet adapter weighs 1 whatever it carries.
  s.Update({MakeNic({.name = "B", .ip4 = "10.0.1.2", .index = 2}),
            MakeNic({.name = "LAN", .ip4 = "192.168.5.2", .kind = nics::Kind::LocalNetwork, .index = 9})});
  G(Find(s, "B")).weight[IPv4] = 0.3;
  Carry({{"B", 1000000}});
  EXPECT_EQ(Weight("B"), 1);

  // Fixed weights are left alone.
  s.SetAuto(false);
  G(Find(s, "B")).weight[IPv4] = 0.3;
  Carry({{"B", 1000000}});
  EXPECT_EQ(Weight("B"), 0.3);
}

TEST_F(TickTest, InterfaceRatesAndCounterResets) {
  Adapters(2);
  SlotPtr a = Find(s, "A"), b = Find(s, "B");
  counters[1] = {100, 100};
  s.Tick(1s);
  EXPECT_TRUE(G(*a).linkPrimed);
  EXPECT_EQ(G(*a).linkRateIn, 0);
  EXPECT_FALSE(G(*b).linkPrimed);  // unreadable

  counters[1] = {1100, 600};
  s.Tick(2s);
  EXPECT_EQ(G(*a).linkRateIn, 500);
  EXPECT_EQ(G(*a).linkRateOut, 250);

  counters[1] = {50, 20};  // the interface was reset: keep the rates once, measure from here
  s.Tick(1s);
  EXPECT_EQ(G(*a).linkRateIn, 500);
  EXPECT_EQ(G(*a).linkRateOut, 250);
  EXPECT_EQ(G(*a).linkIn, 50u);

  counters[1] = {250, 120};
  s.Tick(1s);
  EXPECT_EQ(G(*a).linkRateIn, 200);
  EXPECT_EQ(G(*a).linkRateOut, 100);

  counters.erase(1);  // unreadable again: zero and start over
  s.Tick(1s);
  EXPECT_EQ(G(*a).linkRateIn, 0);
  EXPECT_FALSE(G(*a).linkPrimed);
}

TEST_F(TickTest, ConnectionIdleness) {
  Adapters(1);
  SlotPtr a = Find(s, "A");
  FlowPtr f = s.track(*a, IPv4);
  s.Tick(1500ms);
  EXPECT_EQ(f->idle, 1500ms);
  f->bytes += 10;
  s.Tick(1s);
  EXPECT_EQ(f->idle, 0ns);
  EXPECT_EQ(f->last, 10);
  s.Tick(1s);
  s.Tick(1s);
  EXPECT_EQ(f->idle, 2s);
  EXPECT_EQ(G(*a).idleFlows[IPv4], 1u);
  s.untrack(*a, IPv4, f);
  EXPECT_TRUE(G(*a).flows[IPv4].empty());
  EXPECT_EQ(G(*a).idleFlows[IPv4], 0u);
}

TEST(ProbeSchedule, IntervalsByState) {
  FakeClock clock;
  Scheduler s(TestOptions(clock));
  s.Update({MakeNic({.name = "A", .ip4 = "10.0.0.2", .ip6 = "2001:db8::2"}),
            MakeNic({.name = "LAN", .ip4 = "192.168.5.2", .kind = nics::Kind::LocalNetwork})});
  SlotPtr a = Find(s, "A"), lan = Find(s, "LAN");

  std::vector<ProbeJob> jobs = s.probeDue();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].slot, a);
  EXPECT_EQ(jobs[0].fam, IPv4);
  EXPECT_EQ(jobs[1].fam, IPv6);
  EXPECT_TRUE(a->probing[IPv4]);
  // Never probed, the local network is simply up; it has no IPv6 address to be up for.
  EXPECT_EQ(G(*lan).state[IPv4], LinkState::Up);
  EXPECT_EQ(G(*lan).state[IPv6], LinkState::Checking);
  EXPECT_TRUE(s.probeDue().empty());  // both still running

  // Results: IPv4 up, IPv6 no internet.
  s.SetState(*a, IPv4, true);
  s.SetState(*a, IPv6, false);
  a->probing[IPv4] = a->probing[IPv6] = false;
  clock.Advance(3999ms);
  EXPECT_TRUE(s.probeDue().empty());
  clock.Advance(1ms);
  jobs = s.probeDue();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].fam, IPv6);  // its probe is still running at the next check
  clock.Advance(11s);
  jobs = s.probeDue();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].fam, IPv4);  // 15 s after its probe

  // Still checking (for example after an address change): due at every pass.
  a->probing[IPv4] = false;
  s.Update({MakeNic({.name = "A", .ip4 = "10.0.0.3", .ip6 = "2001:db8::2"})});
  jobs = s.probeDue();
  ASSERT_EQ(jobs.size(), 1u);
  a->probing[IPv4] = false;
  EXPECT_EQ(s.probeDue().size(), 1u);
  a->probing[IPv4] = false;

  // Absent slots are not probed.
  SlotPtr held = s.AcquireNamed(IPv4, "A").value();
  s.Update({});
  EXPECT_TRUE(s.probeDue().empty());
  Scheduler::ReleaseFor(*held, IPv4);
}

}  // namespace
}  // namespace lc::links
