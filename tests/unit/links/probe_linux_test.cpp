// Linux only: a probe pinned to the loopback interface by index, and the environment variable.

#include <net/if.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "links/probe_targets.h"
#include "links/scheduler.h"
#include "support/links.h"

namespace lc::links {
namespace {

using asio::ip::tcp;
using testing::FakeClock;
using testing::Find;
using testing::MakeNic;
using testing::TestOptions;

TEST(ProbeLinux, PinnedToTheLoopbackInterface) {
  int lo = static_cast<int>(if_nametoindex("lo"));
  if (lo <= 0) GTEST_SKIP() << "no loopback interface named lo";
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  FakeClock clock;
  SchedulerOptions o = TestOptions(clock);
  o.probeTargets.v4 = {listener.local_endpoint()};
  Scheduler s(std::move(o));
  s.Update({MakeNic({.name = "lo", .ip4 = "127.0.0.1", .index = lo})});
  SlotPtr sl = Find(s, "lo");
  bool reachable = false;
  asio::co_spawn(io, s.probe(sl, IPv4), [&](std::exception_ptr, bool ok) { reachable = ok; });
  io.run();
  EXPECT_TRUE(reachable);
  EXPECT_GT(sl->rtt[IPv4], 0);
}

TEST(ProbeLinux, TargetsFromTheEnvironment) {
  struct Restore {
    ~Restore() { unsetenv(ProbeTargetsEnv); }
  } restore;
  unsetenv(ProbeTargetsEnv);
  Result<ProbeTargets> t = ProbeTargetsFromEnv();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->v4.size(), 2u);  // the defaults

  setenv(ProbeTargetsEnv, "127.0.0.1:9,[::1]:9", 1);
  t = ProbeTargetsFromEnv();
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_EQ(t->v4.size(), 1u);
  EXPECT_EQ(t->v4[0].port(), 9);
  ASSERT_EQ(t->v6.size(), 1u);

  setenv(ProbeTargetsEnv, "127.0.0.1", 1);
  t = ProbeTargetsFromEnv();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "LANECASTER_PROBE_TARGETS: \"127.0.0.1\": want ip:port, IPv6 addresses in brackets");
}

}  // namespace
}  // namespace lc::links
