#include "dial/relay.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "dial/balancer.h"
#include "support/links.h"
#include "support/net.h"

namespace lc::dial {
namespace {

using links::IPv4;
using testing::FakeClock;
using testing::Find;
using testing::kLoopback;
using testing::MakeNic;
using testing::RunAwait;
using testing::TestOptions;

TEST(BufferPool, ReusesAndBoundsIdleBuffers) {
  BufferPool pool(1);
  BufferPool::Buffer a = pool.Get(), b = pool.Get();
  std::byte* first = a.get();
  pool.Put(std::move(a));
  pool.Put(std::move(b));  // beyond the one kept: freed
  EXPECT_EQ(pool.Get().get(), first);
}

// However a relay ends (here its io_context goes away while both halves wait for data), the
// outbound connection is given back with the halves that owned it: no slot stays counted as load.
TEST(Relay, TheSlotIsGivenBackHoweverTheRelayEnds) {
  FakeClock clock;
  links::Scheduler s{TestOptions(clock)};
  s.Update({MakeNic({.name = "lo", .ip4 = "127.0.0.1"})});
  links::SlotPtr lo = Find(s, "lo");
  s.SetState(*lo, IPv4, true);
  {
    asio::io_context io;
    tcp::acceptor server(io, tcp::endpoint(kLoopback, 0)), front(io, tcp::endpoint(kLoopback, 0));
    Balancer b{s, {}};
    auto out = *RunAwait(io, b.DialPinned({}, "127.0.0.1", server.local_endpoint().port()));
    ASSERT_TRUE(out) << out.error().Message();
    tcp::socket serverSide = server.accept();
    auto strand = (*out)->socket().get_executor();
    tcp::socket client(io);
    client.connect(front.local_endpoint());
    tcp::socket captured = front.accept(strand);
    EXPECT_EQ(lo->active, 1);
    asio::co_spawn(strand, Relay(std::move(captured), std::move(*out)), asio::detached);
    io.restart();
    io.run_for(std::chrono::milliseconds(50));  // both halves wait for data
    EXPECT_EQ(lo->active, 1);
  }
  EXPECT_EQ(lo->active, 0);
}

}  // namespace
}  // namespace lc::dial
