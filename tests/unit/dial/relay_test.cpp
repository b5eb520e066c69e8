#include "dial/relay.h"

#include <array>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include "dial/balancer.h"
#include "support/links.h"
#include "support/net.h"
#include "support/wine.h"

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
    auto out = *RunAwait(io, b.DialBalanced({}, "127.0.0.1", server.local_endpoint().port()));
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

// A relay's options: once one direction has ended, the other gets only the linger time; a stop
// ends both directions at once.
TEST(Relay, TheOtherDirectionGetsOnlyTheLingerTimeAndAStopEndsBoth) {
  if (testing::UnderWine()) {
    GTEST_SKIP() << "Wine closes a socket whose linger time is zero with a clean end, where Windows resets";
  }
  FakeClock clock;
  links::Scheduler s{TestOptions(clock)};
  s.Update({MakeNic({.name = "lo", .ip4 = "127.0.0.1"})});
  links::SlotPtr lo = Find(s, "lo");
  s.SetState(*lo, IPv4, true);
  for (bool useStop : {false, true}) {
    SCOPED_TRACE(useStop ? "stop" : "linger");
    asio::io_context io;
    tcp::acceptor server(io, tcp::endpoint(kLoopback, 0)), front(io, tcp::endpoint(kLoopback, 0));
    Balancer b{s, {}};
    auto out = *RunAwait(io, b.DialBalanced({}, "127.0.0.1", server.local_endpoint().port()));
    ASSERT_TRUE(out) << out.error().Message();
    tcp::socket serverSide = server.accept();
    tcp::socket client(io);
    client.connect(front.local_endpoint());
    tcp::socket captured = front.accept();
    std::stop_source stop;
    RelayOptions ro;
    if (useStop) {
      ro.stop = stop.get_token();
    } else {
      ro.halfCloseLinger = std::chrono::milliseconds(100);
      client.shutdown(tcp::socket::shutdown_send);  // the upload ends; the download may still go on
    }
    bool ended = false;
    asio::co_spawn(io, Relay(std::move(captured), std::move(*out), ro), [&](std::exception_ptr) { ended = true; });
    io.restart();
    io.run_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(ended);
    if (useStop) stop.request_stop();
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ended);
    // The program sees its connection cut, not ended: a reset; and so does the server where the
    // program had not ended its upload (after a half-close the server has seen that end first).
    for (tcp::socket* end : {&client, &serverSide}) {
      if (end == &serverSide && !useStop) continue;
      std::array<char, 8> buf;
      std::error_code ec;
      end->non_blocking(false);
      end->read_some(asio::buffer(buf), ec);
      EXPECT_EQ(ec, asio::error::connection_reset) << (end == &client ? "program" : "server") << ": " << ec.message();
    }
  }
}

// Reads until the stream ends: the bytes and how it ended.
std::pair<size_t, std::error_code> readToEnd(tcp::socket& s) {
  std::vector<char> buf(65536);
  size_t total = 0;
  for (;;) {
    std::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    total += n;
    if (ec) return {total, ec};
  }
}

// A side that ends with a reset makes the relay reset the other side too, whichever side it is and
// whichever copy carried the bytes (a short exchange, or a bulk transfer in the kernel copy): an
// aborted transfer never looks complete.
TEST(Relay, AResetOnEitherSideResetsTheOther) {
  if (testing::UnderWine()) {
    GTEST_SKIP() << "Wine closes a socket whose linger time is zero with a clean end, where Windows resets";
  }
  FakeClock clock;
  links::Scheduler s{TestOptions(clock)};
  s.Update({MakeNic({.name = "lo", .ip4 = "127.0.0.1"})});
  s.SetState(*Find(s, "lo"), IPv4, true);
  for (bool serverResets : {true, false}) {
    for (size_t amount : {size_t(100), size_t(600000)}) {
      SCOPED_TRACE(std::string(serverResets ? "the server resets" : "the program resets") + " after " +
                   std::to_string(amount) + " bytes");
      asio::io_context io;
      tcp::acceptor server(io, tcp::endpoint(kLoopback, 0)), front(io, tcp::endpoint(kLoopback, 0));
      Balancer b{s, {}};
      auto out = *RunAwait(io, b.DialBalanced({}, "127.0.0.1", server.local_endpoint().port()));
      ASSERT_TRUE(out) << out.error().Message();
      tcp::socket serverSide = server.accept();
      tcp::socket client(io);
      client.connect(front.local_endpoint());
      tcp::socket captured = front.accept();
      bool ended = false;
      asio::co_spawn(io, Relay(std::move(captured), std::move(*out)), [&](std::exception_ptr) { ended = true; });
      io.restart();
      std::thread runner([&] { io.run(); });
      tcp::socket& aborting = serverResets ? serverSide : client;
      tcp::socket& left = serverResets ? client : serverSide;
      std::vector<char> data(amount, 'r');
      asio::write(aborting, asio::buffer(data));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      aborting.set_option(tcp::socket::linger(true, 0));
      aborting.close();
      auto [got, ec] = readToEnd(left);
      EXPECT_EQ(ec, asio::error::connection_reset) << "after " << got << " bytes: " << ec.message();
      runner.join();
      EXPECT_TRUE(ended);
    }
  }
}

}  // namespace
}  // namespace lc::dial
