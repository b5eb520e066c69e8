// The connect timeout, over loopback. A listener whose accept queue is full ignores further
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
  EXPECT_THAT(c.error().Message(), HasSubstr(": i/o timeout"));
  // A time-out allows another adapter and starts no cool-down.
  EXPECT_EQ(Find(s, "a")->total + Find(s, "b")->total, 2);
  EXPECT_EQ(Find(s, "a")->failed + Find(s, "b")->failed, 0);
  EXPECT_EQ(Find(s, "a")->active + Find(s, "b")->active, 0);
}

}  // namespace
}  // namespace lc::dial
