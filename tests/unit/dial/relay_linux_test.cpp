// The kernel copy's idle pipes: kept for the next relays, given back when descriptors run short.

#include <filesystem>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "dial/balancer.h"
#include "dial/relay.h"
#include "support/links.h"
#include "support/net.h"

namespace lc::dial {
namespace {

using testing::FakeClock;
using testing::Find;
using testing::kLoopback;
using testing::MakeNic;
using testing::RunAwait;
using testing::TestOptions;

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST(RelayPipes, IdlePipesAreGivenBackWhenAsked) {
  FakeClock clock;
  links::Scheduler s{TestOptions(clock)};
  s.Update({MakeNic({.name = "lo", .ip4 = "127.0.0.1"})});
  s.SetState(*Find(s, "lo"), links::IPv4, true);
  ReleaseIdlePipes();
  const size_t before = openDescriptors();
  {
    asio::io_context io;
    tcp::acceptor server(io, tcp::endpoint(kLoopback, 0)), front(io, tcp::endpoint(kLoopback, 0));
    Balancer b{s, {}};
    auto out = *RunAwait(io, b.DialBalanced({}, "127.0.0.1", server.local_endpoint().port()));
    ASSERT_TRUE(out) << out.error().Message();
    tcp::socket source = server.accept();
    auto strand = (*out)->socket().get_executor();
    tcp::socket client(io);
    client.connect(front.local_endpoint());
    tcp::socket captured = front.accept(strand);
    asio::co_spawn(strand, Relay(std::move(captured), std::move(*out)), asio::detached);
    // A bulk download (beyond the relay's first small buffer) goes through the kernel copy.
    std::vector<char> data(300000, 'x'), got(data.size());
    asio::write(source, asio::buffer(data));
    source.close();
    client.shutdown(tcp::socket::shutdown_send);
    std::thread runner([&] { io.run(); });
    asio::read(client, asio::buffer(got));
    runner.join();
  }
  // The relay has ended and its pipe waits in the cache: two descriptors more than before.
  EXPECT_EQ(openDescriptors(), before + 2);
  ReleaseIdlePipes();
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace lc::dial
