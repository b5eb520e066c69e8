// Probes for real over the loopback interface: a listener that accepts, and a port that refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "links/probe_targets.h"
#include "links/scheduler.h"
#include "support/links.h"
#include "support/net.h"

namespace lc::links {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::FakeClock;
using testing::Find;
using testing::G;
using ::testing::HasSubstr;
using testing::kLoopback;
using testing::MakeNic;
using testing::RefusingEndpoint;
using testing::TestOptions;

class ProbeTest : public ::testing::Test {
 protected:
  asio::io_context io;
  tcp::acceptor listener{io, tcp::endpoint(kLoopback, 0)};  // the kernel completes handshakes
  FakeClock clock;

  std::unique_ptr<Scheduler> Make(std::vector<tcp::endpoint> v4, int index = 0) {
    SchedulerOptions o = TestOptions(clock);
    o.probeTargets.v4 = std::move(v4);
    auto s = std::make_unique<Scheduler>(std::move(o));
    s->Update({MakeNic({.name = "lo", .ip4 = "127.0.0.1", .index = index})});
    return s;
  }
  void RunJobs(Scheduler& s) {
    for (ProbeJob& job : s.probeDue()) asio::co_spawn(io, s.runProbe(std::move(job)), asio::detached);
    io.restart();
    io.run();
  }
};

TEST_F(ProbeTest, ReachableTargetMakesTheFamilyUp) {
  // The first target refuses; the second accepts.
  auto s = Make({RefusingEndpoint(io), listener.local_endpoint()});
  SlotPtr sl = Find(*s, "lo");
  RunJobs(*s);
  EXPECT_EQ(G(*sl).state[IPv4], LinkState::Up);
  EXPECT_GT(sl->rtt[IPv4], 0);
  EXPECT_FALSE(sl->probing[IPv4]);
  EXPECT_EQ(s->Snapshot()[0].State, "up");
  EXPECT_GT(s->Snapshot()[0].Latency, 0);
  // Without an IPv6 address there is nothing to probe for IPv6.
  EXPECT_EQ(G(*sl).state[IPv6], LinkState::Checking);
}

TEST_F(ProbeTest, RefusedTargetsMeanNoInternetAndAProbeEveryFourSeconds) {
  auto s = Make({RefusingEndpoint(io), RefusingEndpoint(io)});
  SlotPtr sl = Find(*s, "lo");
  RunJobs(*s);
  EXPECT_EQ(G(*sl).state[IPv4], LinkState::NoInternet);
  EXPECT_EQ(sl->rtt[IPv4], 0);
  EXPECT_FALSE(sl->probing[IPv4]);

  clock.Advance(3s);
  EXPECT_TRUE(s->probeDue().empty());
  clock.Advance(1s);
  std::vector<ProbeJob> again = s->probeDue();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].slot, sl);
  sl->probing[IPv4] = false;
}

TEST_F(ProbeTest, RecoveryEndsTheCoolDown) {
  tcp::endpoint refusing = RefusingEndpoint(io);
  auto s = Make({refusing});
  SlotPtr sl = Find(*s, "lo");
  RunJobs(*s);
  ASSERT_EQ(G(*sl).state[IPv4], LinkState::NoInternet);
  s->Fail(*sl, IPv4, 15s);

  // The same address starts answering.
  tcp::acceptor revived(io, refusing);
  clock.Advance(4s);
  RunJobs(*s);
  EXPECT_EQ(G(*sl).state[IPv4], LinkState::Up);
  EXPECT_FALSE(G(*sl).cooling(IPv4, s->now()));
}

// A failure that only hints at the adapter probes it at once: the cool-down follows only when the
// probe fails too. Adapters that are not probed (local networks) are left alone.
TEST_F(ProbeTest, ASuspectedAdapterIsProbedAtOnceAndCooledOnlyWhenTheProbeFails) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the probe answers" : "the probe fails");
    auto s = Make({answers ? listener.local_endpoint() : RefusingEndpoint(io)});
    SlotPtr sl = Find(*s, "lo");
    s->SetState(*sl, IPv4, true);
    s->Suspect(sl, IPv4, 15s, io.get_executor());
    EXPECT_TRUE(sl->probing[IPv4]) << "no probe started";
    EXPECT_FALSE(G(*sl).cooling(IPv4, s->now())) << "cooled before the probe said so";
    EXPECT_EQ(sl->failed, 1) << "the failed attempt is counted at once";
    io.restart();
    io.run();
    EXPECT_FALSE(sl->probing[IPv4]);
    EXPECT_EQ(G(*sl).state[IPv4], answers ? LinkState::Up : LinkState::NoInternet);
    EXPECT_EQ(G(*sl).cooling(IPv4, s->now()), !answers);
    EXPECT_EQ(sl->failed, 1) << "counted twice";
  }
  auto s = Make({RefusingEndpoint(io)});
  s->Update({MakeNic({.name = "LAN", .ip4 = "127.0.0.2", .kind = nics::Kind::LocalNetwork})});
  SlotPtr lan = Find(*s, "LAN");
  s->Suspect(lan, IPv4, 15s, io.get_executor());
  EXPECT_FALSE(lan->probing[IPv4]);
  EXPECT_FALSE(G(*lan).cooling(IPv4, s->now()));
  EXPECT_EQ(lan->failed, 1);
}

TEST_F(ProbeTest, RunProbesProbesAtOnceAndStops) {
  auto s = Make({listener.local_endpoint()});
  s->Update({MakeNic({.name = "lo", .ip4 = "127.0.0.1"}),
             MakeNic({.name = "LAN", .ip4 = "127.0.0.2", .kind = nics::Kind::LocalNetwork})});
  SlotPtr sl = Find(*s, "lo");
  std::stop_source stop;
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(io, s->RunProbes(stop.get_token()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
  while (G(*sl).state[IPv4] != LinkState::Up && io.run_one_for(5s) > 0) {
  }
  EXPECT_EQ(G(*sl).state[IPv4], LinkState::Up);
  EXPECT_EQ(G(Find(*s, "LAN")).state[IPv4], LinkState::Up);
  stop.request_stop();
  cancel.emit(asio::cancellation_type::terminal);  // wakes the loop from its one-second wait
  io.run_for(5s);
  EXPECT_TRUE(finished);
}

TEST(ProbeTargets, Parse) {
  Result<ProbeTargets> t = ParseProbeTargets(" 127.0.0.1:4431, [::1]:4432,10.1.2.3:80 ,[fd00::1]:443");
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_EQ(t->v4.size(), 2u);
  EXPECT_EQ(t->v4[0], tcp::endpoint(kLoopback, 4431));
  EXPECT_EQ(t->v4[1], tcp::endpoint(asio::ip::make_address("10.1.2.3"), 80));
  ASSERT_EQ(t->v6.size(), 2u);
  EXPECT_EQ(t->v6[0], tcp::endpoint(asio::ip::make_address("::1"), 4432));
  EXPECT_EQ(t->v6[1].port(), 443);

  struct Case {
    std::string_view in, err;
  };
  const Case bad[] = {
      {"", "empty entry"},
      {"127.0.0.1:443,", "empty entry"},
      {"127.0.0.1", "\"127.0.0.1\": want ip:port"},
      {"::1:443", "\"::1:443\": want ip:port"},
      {"[127.0.0.1]:443", "want ip:port"},
      {"localhost:443", "with an IP address"},
      {"127.0.0.1:0", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:65536", "the port must be"},
      {"127.0.0.1:https", "the port must be"},
      {"[::1]:", "the port must be"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.in);
    Result<ProbeTargets> r = ParseProbeTargets(c.in);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.err));
  }

  ProbeTargets d = DefaultProbeTargets();
  ASSERT_EQ(d.v4.size(), 2u);
  EXPECT_EQ(d.v4[0], tcp::endpoint(asio::ip::make_address("1.1.1.1"), 443));
  EXPECT_EQ(d.v4[1], tcp::endpoint(asio::ip::make_address("8.8.8.8"), 443));
  ASSERT_EQ(d.v6.size(), 2u);
  EXPECT_EQ(d.v6[0], tcp::endpoint(asio::ip::make_address("2606:4700:4700::1111"), 443));
  EXPECT_EQ(d.v6[1], tcp::endpoint(asio::ip::make_address("2001:4860:4860::8888"), 443));
}

}  // namespace
}  // namespace lc::links
