// The engine's threading as the program has it: one io_context run by four threads, probes of two
// loopback "adapters" (127.0.0.2 and 127.0.0.3, index 0, so nothing is pinned to an interface),
// many dials at once, each from a coroutine on its own strand, moving a little data through the
// wrappers, and another thread ticking, re-scanning and taking snapshots meanwhile. Run under
// ThreadSanitizer, it shows whether the scheduler, the balancer and the wrappers keep their own
// locking rules; run plainly, whether every slot is given back and every byte counted.

#include "dial/balancer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "net/coro.h"
#include "support/links.h"
#include "support/net.h"

namespace lc::dial {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using links::IPv4;
using links::Scheduler;
using links::SlotPtr;
using net::kNoThrow;
using testing::Find;
using testing::MakeNic;

constexpr int kThreads = 4;
constexpr int kDials = 48;
constexpr std::string_view kMessage = "ping through the wrapper";

// Counts finished tasks; the test thread waits for a number of them, for a bounded time.
class Finished {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    n_++;
    cv_.notify_all();
  }
  bool WaitFor(int want, std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;  // guarded by mu_
};

// The scheduler and the balancer are declared before the io_context, so that coroutine frames it
// still holds when it goes (only after a failed check) are destroyed while they exist; they are made
// once the listener, which the probes aim at, has its port.
class ThreadingTest : public ::testing::Test {
 protected:
  std::optional<Scheduler> s;
  RouteNotes notes;  // no printer: failover notes are dropped
  std::optional<Balancer> b;
  const std::vector<nics::Nic> adapters{MakeNic({.name = "a", .ip4 = "127.0.0.2"}),
                                        MakeNic({.name = "b", .ip4 = "127.0.0.3"})};

  asio::io_context io{kThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::strand<asio::io_context::executor_type> listenStrand = asio::make_strand(io);
  tcp::acceptor echo{listenStrand, tcp::endpoint(testing::kLoopback, 0)};
  uint16_t port = 0;  // the listener's, read by the flows
  std::vector<std::thread> runners;

  // What the tasks report; members, so that a task that ends after a failed check finds them.
  Finished probesDone, flowsDone;
  asio::cancellation_signal cancelProbes;  // emitted on the probe loop's strand only
  std::mutex mu;
  std::vector<std::string> problems;  // guarded by mu

  void SetUp() override {
    port = echo.local_endpoint().port();
    links::SchedulerOptions o;  // the real clock: ticks and probes read it from several threads
    o.octets = [](int) { return std::optional<nics::OctetCounts>(); };
    o.probeTargets.v4 = {echo.local_endpoint()};
    o.seed = 1;
    s.emplace(std::move(o));
    b.emplace(*s, BalancerOptions{.connectTimeout = 5s, .failCooldown = 15s, .notes = &notes});
    s->Update(adapters);
    // Both "up" from the start, so that the balanced choice spreads the flows over the two whichever
    // probe answers first.
    for (const SlotPtr& sl : s->Slots()) s->SetState(*sl, IPv4, true);
    asio::co_spawn(listenStrand, echoLoop(), asio::detached);
    for (int i = 0; i < kThreads; i++) runners.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (std::thread& t : runners) t.join();
  }

  // Accepts until the acceptor closes; each client echoes on a strand of its own until it ends.
  asio::awaitable<void> echoLoop() {
    for (;;) {
      asio::any_io_executor where = asio::make_strand(io);
      auto [ec, sock] = co_await echo.async_accept(where, kNoThrow);
      if (ec) co_return;
      asio::co_spawn(
          where,
          [](tcp::socket c) -> asio::awaitable<void> {
            char buf[256];
            for (;;) {
              auto [rec, n] = co_await c.async_read_some(asio::buffer(buf), kNoThrow);
              if (rec) co_return;
              auto [wec, w] = co_await asio::async_write(c, asio::buffer(buf, n), kNoThrow);
              if (wec) co_return;
            }
          }(std::move(sock)),
          asio::detached);
    }
  }

  // Kind 2: a pool of both adapters; kind 3: "b" pinned, "a" its failover.
  static Route route(int kind) {
    Route r;
    if (kind == 2) {
      r.Pool = {"a", "b"};
    } else {
      r.Adapter = "b";
      r.Failover = {"a"};
    }
    return r;
  }

  // One connection: dialed the way `kind` says, a message out and its echo back through the
  // wrapper, closed. Returns what went wrong, or nothing.
  asio::awaitable<std::string> oneFlow(int kind) {
    net::DialResult<SlotConnPtr> c;
    switch (kind) {
      case 0:
        c = co_await b->DialBalanced({}, "127.0.0.1", port);  // the balanced choice
        break;
      case 1:
        c = co_await b->DialBalanced({}, "localhost", port);  // a lookup on the balancer's pool
        break;
      default:
        c = co_await b->DialVia({}, "127.0.0.1", port, route(kind));
        break;
    }
    if (!c) co_return "dial: " + c.error().Message();
    SlotConnPtr conn = std::move(*c);
    auto [wn, wec] = co_await conn->Write(asio::buffer(kMessage));
    if (wec) co_return "write: " + wec.message();
    std::string got;
    std::array<char, 64> buf{};
    while (got.size() < kMessage.size()) {
      auto [n, rec] = co_await conn->Read(asio::buffer(buf));
      got.append(buf.data(), n);
      if (rec) break;
    }
    conn->Close();
    if (got != kMessage) co_return "echo: got \"" + got + "\"";
    co_return std::string();
  }
};

TEST_F(ThreadingTest, ProbesDialsTicksAndSnapshotsAtOnce) {
  // Probes on the pool's threads until stopped; the stop is delivered on the loop's own strand.
  std::stop_source stopProbes;
  auto probeStrand = asio::make_strand(io);
  asio::co_spawn(probeStrand, s->RunProbes(stopProbes.get_token()),
                 asio::bind_cancellation_slot(cancelProbes.slot(), [this](std::exception_ptr) { probesDone.Add(); }));

  // Ticks, re-scans and snapshots from a thread of their own while the flows run.
  std::atomic<bool> flowsOver{false};
  std::atomic<int> snapshots{0};
  std::thread ticker([&] {
    while (!flowsOver.load(std::memory_order_acquire)) {
      s->Tick(10ms);
      s->Update(adapters);
      if (s->Snapshot().size() == 2) snapshots.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(1ms);
    }
  });

  for (int i = 0; i < kDials; i++) {
    asio::co_spawn(asio::make_strand(io), oneFlow(i % 4), [this](std::exception_ptr e, std::string problem) {
      if (e) problem = "exception";
      if (!problem.empty()) {
        std::lock_guard lock(mu);
        problems.push_back(problem);
      }
      flowsDone.Add();
    });
  }
  const bool flowsEnded = flowsDone.WaitFor(kDials, 10s);
  // Both adapters answered a probe (the first round starts at once).
  const auto start = std::chrono::steady_clock::now();
  while ((Find(*s, "a")->rtt[IPv4] == 0 || Find(*s, "b")->rtt[IPv4] == 0) &&
         std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(1ms);
  }
  flowsOver.store(true, std::memory_order_release);
  ticker.join();
  stopProbes.request_stop();
  asio::post(probeStrand, [this] { cancelProbes.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(probesDone.WaitFor(1, 5s)) << "the probe loop did not stop";
  asio::post(listenStrand, [this] { echo.close(); });

  ASSERT_TRUE(flowsEnded) << "the flows did not end within 10 s";
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(problems.empty()) << problems.front() << " (and " << problems.size() - 1 << " more)";
  }
  EXPECT_GT(snapshots.load(), 0);

  int64_t total = 0, sent = 0, received = 0;
  for (const SlotPtr& sl : s->Slots()) {
    SCOPED_TRACE(sl->Name);
    EXPECT_EQ(sl->active.load(), 0);
    EXPECT_EQ(sl->actF[IPv4].load(), 0);
    EXPECT_GT(sl->total.load(), 0) << "the balanced choice left an adapter unused";
    EXPECT_EQ(sl->failed.load(), 0);
    EXPECT_GT(sl->rtt[IPv4].load(), 0) << "never probed";
    total += sl->total;
    sent += sl->bytesOut[IPv4];
    received += sl->bytesIn[IPv4];
  }
  EXPECT_EQ(total, kDials);
  EXPECT_EQ(sent, kDials * static_cast<int64_t>(kMessage.size()));
  EXPECT_EQ(received, kDials * static_cast<int64_t>(kMessage.size()));
  for (const links::SlotStats& row : s->Snapshot()) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(row.Active, 0);
    EXPECT_EQ(row.State, "up");
  }
}

}  // namespace
}  // namespace lc::dial
