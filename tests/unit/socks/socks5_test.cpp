// The SOCKS5 server in-process: the byte exchange, the reply codes, the handshake deadline and the
// relay's half-close, over loopback with 127.0.0.1 as the one adapter.

#include "socks/socks5.h"

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "dial/relay.h"
#include "support/links.h"
#include "support/net.h"

namespace lc::socks {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using dial::Balancer;
using dial::RouteNotes;
using links::IPv4;
using links::PacingNow;
using links::Scheduler;
using links::SlotPtr;
using testing::FakeClock;
using testing::Find;
using testing::MakeNic;
using testing::TestOptions;
using Bytes = std::vector<uint8_t>;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

Bytes Reply(uint8_t rep) { return {5, rep, 0, 1, 0, 0, 0, 0, 0, 0}; }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A CONNECT request for an IPv4 address.
Bytes Connect4(const tcp::endpoint& ep, uint8_t cmd = 1) {
  auto a = ep.address().to_v4().to_bytes();
  return {5, cmd, 0, 1, a[0], a[1], a[2], a[3], static_cast<uint8_t>(ep.port() >> 8), static_cast<uint8_t>(ep.port())};
}

Bytes PortBytes(uint16_t port) { return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}; }

// A test client: each call runs to its end on the client's strand, waited for by the test.
class Client {
 public:
  Client(asio::io_context& io, const tcp::endpoint& proxy) : strand_(asio::make_strand(io)), s_(strand_) {
    run([&]() -> asio::awaitable<void> { co_await s_.async_connect(proxy, kNoThrow); });
  }
  void Send(const Bytes& b) {
    run([&]() -> asio::awaitable<void> { co_await asio::async_write(s_, asio::buffer(b), kNoThrow); });
  }
  // Up to n bytes; fewer when the proxy ends the connection first.
  Bytes Read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    run([&]() -> asio::awaitable<void> {
      auto [ec, k] = co_await asio::async_read(s_, asio::buffer(out), kNoThrow);
      got = k;
    });
    out.resize(got);
    return out;
  }
  // Whether the next read finds the end of the stream (true) rather than data.
  bool Ended() {
    uint8_t byte;
    std::error_code ec;
    run([&]() -> asio::awaitable<void> {
      auto [e, k] = co_await s_.async_read_some(asio::buffer(&byte, 1), kNoThrow);
      ec = e;
    });
    return static_cast<bool>(ec);
  }
  void HalfClose() {
    std::error_code ignored;
    s_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // Goes away: closes the connection on its strand.
  void Close() {
    run([&]() -> asio::awaitable<void> {
      std::error_code ignored;
      s_.close(ignored);
      co_return;
    });
  }

 private:
  template <class F>
  void run(F f) {
    auto done = asio::co_spawn(strand_, f, asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the proxy did not answer within 10 s";
    done.get();
  }
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket s_;
};

class SocksTest : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  FakeClock clock;
  Scheduler s{TestOptions(clock)};
  RouteNotes notes{clock.Func()};
  // Names are looked up here: a name the test has not made slow or failing is the loopback address.
  std::function<std::pair<std::vector<asio::ip::address>, std::error_code>(const std::string&)> lookup =
      [](const std::string&) { return std::pair(std::vector{testing::kLoopback}, std::error_code{}); };
  // Joined before io and lookup go: lookups post back to the one and run the other.
  asio::thread_pool lookupPool{2};
  Balancer b{s,
             {.connectTimeout = 8s,
              .failCooldown = 15s,
              .notes = &notes,
              .pacer = nullptr,
              .lookups = lookupPool.get_executor(),
              .lookup = [this](const std::string& host) { return lookup(host); }}};
  tcp::acceptor proxy{io, tcp::endpoint(testing::kLoopback, 0)};
  tcp::acceptor echo{io, tcp::endpoint(testing::kLoopback, 0)};
  std::thread runner;

  void SetUp() override {
    s.Update({MakeNic({.name = "lo", .ip4 = "127.0.0.1"})});
    s.SetState(*Find(s, "lo"), IPv4, true);
    asio::co_spawn(io, echoLoop(), asio::detached);
  }
  void Serve(SocksOptions opts = {}) {
    asio::co_spawn(io, ServeSocks5(proxy, b, opts), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }
  Client Open() { return Client(io, proxy.local_endpoint()); }
  // A client past the method exchange.
  Client Greeted() {
    Client c = Open();
    c.Send({5, 1, 0});
    EXPECT_EQ(c.Read(2), (Bytes{5, 0}));
    return c;
  }
  SlotPtr Lo() { return Find(s, "lo"); }

  asio::awaitable<void> echoLoop() {
    for (;;) {
      auto [ec, sock] = co_await echo.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(
          io,
          [s = std::move(sock)]() mutable -> asio::awaitable<void> {
            char buf[4096];
            for (;;) {
              auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
              if (n > 0) co_await asio::async_write(s, asio::buffer(buf, n), kNoThrow);
              if (rec) break;
            }
          },
          asio::detached);
    }
  }
};

TEST_F(SocksTest, ConnectAndRelay) {
  Serve();
  Client c = Greeted();
  c.Send(Connect4(echo.local_endpoint()));
  EXPECT_EQ(c.Read(10), Reply(0));
  c.Send({'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(c.Read(5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(Lo()->bytesOut[IPv4], 5);
  EXPECT_EQ(Lo()->bytesIn[IPv4], 5);
  EXPECT_EQ(Lo()->active, 1);
}

// Clients handed out over contexts of their own, each run by one thread, as the runtime does: the
// accept on the listener's context gives each client its socket on the context it was handed to,
// where its handshake, dial and relay run.
TEST_F(SocksTest, ClientsHandedToOtherContexts) {
  struct Net {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread runner{[this] { io.run(); }};
    ~Net() {
      work.reset();
      io.stop();
      runner.join();
    }
  };
  std::array<Net, 2> nets;
  std::atomic<int> handed{0};
  Serve({.place = [&] { return asio::any_io_executor(nets[handed++ % 2].io.get_executor()); }});
  for (uint8_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    Client c = Greeted();
    c.Send(Connect4(echo.local_endpoint()));
    EXPECT_EQ(c.Read(10), Reply(0));
    c.Send({'h', 'i', i});
    EXPECT_EQ(c.Read(3), (Bytes{'h', 'i', i}));
  }
  EXPECT_GE(handed, 4);
  EXPECT_EQ(Lo()->bytesOut[IPv4], 12);

  // The pending accept already holds the next client's socket, made on one of the contexts above:
  // the server ends here, while they still exist.
  std::promise<void> closed;
  asio::post(io, [&] {
    proxy.close();
    closed.set_value();
  });
  closed.get_future().wait();
  TearDown();
  io.restart();
  io.poll();
}

TEST_F(SocksTest, Greetings) {
  Serve();
  struct Case {
    const char* what;
    Bytes send;
    bool halfClose;
    Bytes want;  // then the proxy ends the connection
  };
  const Case cases[] = {
      {"only username/password", {5, 1, 2}, false, {5, 0xFF}},
      {"no methods", {5, 0}, false, {}},
      {"version 4", {4, 1, 0}, false, {}},
      {"truncated greeting", {5}, true, {}},
      {"fewer methods than announced", {5, 3, 0}, true, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client c = Open();
    c.Send(k.send);
    if (k.halfClose) c.HalfClose();
    EXPECT_EQ(c.Read(k.want.size() + 1), k.want);  // what it sent, then the end
  }
  // No authentication among others is accepted.
  Client c = Open();
  c.Send({5, 2, 2, 0});
  EXPECT_EQ(c.Read(2), (Bytes{5, 0}));
}

TEST_F(SocksTest, Requests) {
  Serve();
  const tcp::endpoint to = echo.local_endpoint();
  const tcp::endpoint refusing = testing::RefusingEndpoint(io);
  const Bytes port = PortBytes(to.port());
  const Bytes mapped = Concat({{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}, port});
  const Bytes loopback6 = Concat({{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port});
  const Bytes name = Concat({{5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}, port});
  struct Case {
    const char* what;
    Bytes send;
    Bytes want;
    bool relays;  // the reply is success and the echo answers
  };
  const Case cases[] = {
      {"BIND", Connect4(to, 2), Reply(7), false},
      {"UDP ASSOCIATE", Connect4(to, 3), Reply(7), false},
      {"reserved byte set", {5, 1, 1, 1, 127, 0, 0, 1, 0, 7}, {}, false},
      {"version 4 request", {4, 1, 0, 1, 127, 0, 0, 1, 0, 7}, {}, false},
      {"address type 2", {5, 1, 0, 2, 127, 0, 0, 1, 0, 7}, Reply(8), false},
      {"empty host name", {5, 1, 0, 3, 0, 0, 7}, {}, false},
      {"refused port", Connect4(refusing), Reply(5), false},
      {"IPv6 without an IPv6 adapter", loopback6, Reply(3), false},
      {"IPv4-mapped IPv6", mapped, Reply(0), true},
      {"host name", name, Reply(0), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client c = Greeted();
    c.Send(k.send);
    EXPECT_EQ(c.Read(k.want.size()), k.want);
    if (k.relays) {
      c.Send({'o', 'k'});
      EXPECT_EQ(c.Read(2), (Bytes{'o', 'k'}));
    } else {
      EXPECT_TRUE(c.Ended());
    }
  }
  // A request cut short.
  Client c = Greeted();
  c.Send({5, 1, 0, 1, 127});
  c.HalfClose();
  EXPECT_TRUE(c.Ended());
}

TEST_F(SocksTest, GreetingRequestAndDataInOneWrite) {
  Serve();
  Client c = Open();
  c.Send(Concat({{5, 1, 0}, Connect4(echo.local_endpoint()), {'p', 'i', 'n', 'g'}}));
  EXPECT_EQ(c.Read(16), Concat({{5, 0}, Reply(0), {'p', 'i', 'n', 'g'}}));
  EXPECT_EQ(Lo()->bytesOut[IPv4], 4);
}

// A request for a name with a NUL byte is refused with reply 4 and never looked up: the resolver
// would read the name only up to the NUL and connect somewhere else.
TEST_F(SocksTest, NameWithANulByteIsNeverLookedUp) {
  std::atomic<int> lookups{0};
  lookup = [&](const std::string&) {
    lookups++;
    return std::pair(std::vector{testing::kLoopback}, std::error_code{});
  };
  Serve();
  const std::string name("10.9.0.2\0.example.com", 21);
  Bytes req{5, 1, 0, 3, static_cast<uint8_t>(name.size())};
  req.insert(req.end(), name.begin(), name.end());
  Client c = Greeted();
  c.Send(Concat({req, PortBytes(echo.local_endpoint().port())}));
  EXPECT_EQ(c.Read(10), Reply(4));
  EXPECT_TRUE(c.Ended());
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(Lo()->total, 0);
}

// The handshake deadline covers the greeting and the request, not the dial: a dial that outlasts it
// still gets its reply to the client.
TEST_F(SocksTest, ADialLongerThanTheHandshakeDeadlineStillAnswers) {
  lookup = [](const std::string&) {
    std::this_thread::sleep_for(300ms);
    return std::pair(std::vector<asio::ip::address>{}, std::error_code(asio::error::host_not_found));
  };
  Serve(SocksOptions{.handshakeTimeout = 100ms});
  Client c = Greeted();
  c.Send(Concat({{5, 1, 0, 3, 9, 'n', 'o', 'w', 'h', 'e', 'r', 'e', '.', 'x'}, PortBytes(80)}));
  EXPECT_EQ(c.Read(10), Reply(4));  // host unreachable: the name did not resolve
}

// A client that leaves while its dial is still running stops the dial: its slot and descriptors go
// at once rather than when the dial gives up.
TEST_F(SocksTest, AClientThatLeavesMidDialStopsTheDial) {
  testing::Gate release;
  std::shared_future<void> gate = release.Waiter();
  lookup = [gate](const std::string&) {
    gate.wait();
    return std::pair(std::vector{testing::kLoopback}, std::error_code{});
  };
  Serve();
  Client c = Greeted();
  c.Send(Concat({{5, 1, 0, 3, 9, 's', 'l', 'o', 'w', '.', 't', 'e', 's', 't'}, PortBytes(80)}));
  auto until = [](auto done) {
    for (int i = 0; i < 500 && !done(); i++) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(until([&] { return Lo()->active == 1; }));  // the dial holds its slot while it looks up
  c.Close();
  EXPECT_TRUE(until([&] { return Lo()->active == 0; })) << "the dial went on after its client left";
  release.Open();
}

TEST_F(SocksTest, HandshakeDeadline) {
  Serve(SocksOptions{.handshakeTimeout = 50ms});
  Client c = Greeted();  // then nothing: the proxy gives up
  EXPECT_TRUE(c.Ended());
  EXPECT_EQ(Lo()->total, 0);
}

// A server that sends `size` bytes, half-closes, then counts what still arrives until the end.
struct Source {
  tcp::acceptor ln;
  std::promise<size_t> afterEof;
  Source(asio::io_context& io, size_t size) : ln(io, tcp::endpoint(testing::kLoopback, 0)) {
    asio::co_spawn(io, run(size), asio::detached);
  }
  asio::awaitable<void> run(size_t size) {
    auto [ec, s] = co_await ln.async_accept(kNoThrow);
    std::vector<uint8_t> data(size, 'x');
    co_await asio::async_write(s, asio::buffer(data), kNoThrow);
    s.shutdown(tcp::socket::shutdown_send, ec);
    size_t total = 0;
    char buf[8192];
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      total += n;
      if (rec) break;
    }
    afterEof.set_value(total);
  }
};

class RelayTest : public SocksTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayTest, HalfCloseKeepsTheOtherDirectionOpen) {
  // With a speed cap the portable copy is used (also on Linux, where the kernel copy is the default).
  if (GetParam()) Lo()->setLimit(100000, 100000, PacingNow());
  Source src(io, 300000);
  std::future<size_t> arrived = src.afterEof.get_future();
  Serve();
  Client c = Greeted();
  c.Send(Connect4(src.ln.local_endpoint()));
  EXPECT_EQ(c.Read(10), Reply(0));
  EXPECT_EQ(c.Read(300000).size(), 300000u);
  EXPECT_TRUE(c.Ended());
  // The first direction to end gives the slot back, while the other still carries data.
  for (int i = 0; i < 200 && Lo()->active != 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Lo()->active, 0);
  c.Send(Bytes(70000, 'y'));
  c.HalfClose();
  ASSERT_EQ(arrived.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(arrived.get(), 70000u);
  EXPECT_EQ(Lo()->bytesIn[IPv4], 300000);
  EXPECT_EQ(Lo()->bytesOut[IPv4], 70000);
}

INSTANTIATE_TEST_SUITE_P(Copies, RelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Default"; });

}  // namespace
}  // namespace lc::socks
