// Attempts' time limits, over loopback. A listener whose accept queue is full ignores further
// connection requests on Linux, so a connect to it neither finishes nor fails until its deadline.

#include "dial/balancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/links.h"
#include "support/net.h"

namespace lc::dial {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using links::IPv4;
using testing::Find;
using ::testing::HasSubstr;

TEST(BalancerConnectTimeout, EndsTheAttemptAndTheNextAdapterIsTried) {
  asio::io_context io;
  tcp::acceptor full(io, tcp::v4());
  full.bind(tcp::endpoint(testing::kLoopback, 0));
  full.listen(0);
  tcp::socket queued(io);
  queued.connect(full.local_endpoint());  // the one connection the queue holds

  testing::FakeClock clock;
  links::Scheduler s{testing::TestOptions(clock)};
  RouteNotes notes{clock.Func()};
  Balancer b{s, {.connectTimeout = 200ms, .failCooldown = 15s, .notes = &notes}};
  s.Update({testing::MakeNic({.name = "a", .ip4 = "127.0.0.2"}), testing::MakeNic({.name = "b", .ip4 = "127.0.0.3"})});
  s.SetState(*Find(s, "a"), IPv4, true);

  auto c = *testing::RunAwait(io, b.DialTCP({}, "127.0.0.1", full.local_endpoint().port()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, net::RepHostUnreachable);
  EXPECT_TRUE(c.error().noAnswer) << "a far end that never answered";
  EXPECT_THAT(c.error().Message(),
              ::testing::MatchesRegex("connect to 127\\.0\\.0\\.1:[0-9]+ through [ab]: timed out after [0-9]+ ms"));
  // A time-out allows another adapter and counts as a failure of each; each is probed, and cooled
  // down only because its probe fails too (here there is nothing to probe).
  EXPECT_EQ(Find(s, "a")->total + Find(s, "b")->total, 2);
  EXPECT_EQ(Find(s, "a")->failed + Find(s, "b")->failed, 2);
  io.restart();
  io.run_for(100ms);
  EXPECT_TRUE(testing::G(Find(s, "a")).cooling(IPv4, s.now()));
  EXPECT_EQ(Find(s, "a")->active + Find(s, "b")->active, 0);
}

// An attempt after which another adapter may still be tried gets only the attempt timeout, so that
// a silent adapter does not use up the dial; the last one that can be had gets the connect timeout.
TEST(BalancerConnectTimeout, EveryAdapterOfTheWalkGetsItsOwnTime) {
  struct Case {
    const char* name;
    bool backupUsable;
    std::chrono::milliseconds atLeast, below;
  };
  const Case cases[] = {
      // a gets 100 ms, then b the full second.
      {"the backup can be had", true, 1100ms, 1600ms},
      // a is the walk's last chance, so it gets the full second.
      {"the backup has no internet", false, 1000ms, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor full(io, tcp::v4());
    full.bind(tcp::endpoint(testing::kLoopback, 0));
    full.listen(0);
    tcp::socket queued(io);
    queued.connect(full.local_endpoint());

    testing::FakeClock clock;
    links::Scheduler s{testing::TestOptions(clock)};
    RouteNotes notes{clock.Func()};
    Balancer b{s, {.connectTimeout = 1s, .attemptTimeout = 100ms, .failCooldown = 15s, .notes = &notes}};
    s.Update(
        {testing::MakeNic({.name = "a", .ip4 = "127.0.0.2"}), testing::MakeNic({.name = "b", .ip4 = "127.0.0.3"})});
    if (!c.backupUsable) s.SetState(*Find(s, "b"), IPv4, false);
    Route pinned{.Adapter = "a", .Failover = {"b"}};
    const auto start = std::chrono::steady_clock::now();
    auto got = *testing::RunAwait(io, b.DialVia({}, "127.0.0.1", full.local_endpoint().port(), pinned));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
}  // namespace lc::dial
