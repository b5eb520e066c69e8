#include "app/runtime.h"

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

namespace lc::app {
namespace {

using namespace std::chrono_literals;

// A listener hands each accepted socket to another context; an accept still pending when the
// engine ends holds a socket of that other context, which must still exist when it is dropped (the
// sanitizer build reports a use after free otherwise).
TEST(Runtime, EndsWithAnAcceptPendingForAnotherContext) {
  auto rt = std::make_unique<Runtime>(2);
  asio::io_context::executor_type first = rt->NextNet(), second = rt->NextNet();
  {
    asio::ip::tcp::acceptor ln(second, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ln.async_accept(first, [](std::error_code, asio::ip::tcp::socket) {});
  }
  rt.reset();
}

TEST(Runtime, AtLeastTwoNetworkThreads) {
  EXPECT_GE(Runtime().NetThreads(), 2u);
  EXPECT_EQ(Runtime(3).NetThreads(), 3u);
}

// Flows are handed out over every context in turn, each context is run by a thread of its own
// (so that a flow placed there needs no strand), and Stop from any thread ends Run.
TEST(Runtime, NextNetTakesTurnsOverContextsEachOnItsOwnThread) {
  Runtime rt(3);
  std::vector<asio::io_context::executor_type> handed;
  for (int i = 0; i < 6; i++) handed.push_back(rt.NextNet());
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(&handed[i].context(), &handed[(i + 1) % 3].context());
    EXPECT_EQ(&handed[i].context(), &handed[i + 3].context());
  }
  EXPECT_TRUE(&handed[0].context() == &rt.net() || &handed[1].context() == &rt.net() ||
              &handed[2].context() == &rt.net());

  std::mutex mu;
  std::vector<std::pair<asio::io_context*, std::thread::id>> ran;  // guarded by mu
  std::promise<void> all;
  for (const auto& ex : handed) {
    asio::post(ex, [&, ex] {
      std::lock_guard lock(mu);
      ran.emplace_back(&ex.context(), std::this_thread::get_id());
      if (ran.size() == handed.size()) all.set_value();
    });
  }
  std::thread runner([&] { rt.Run(); });
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  rt.Stop();
  runner.join();

  std::set<std::thread::id> threads;
  for (const auto& [io, id] : ran) {
    threads.insert(id);
    for (const auto& [io2, id2] : ran) EXPECT_EQ(io == io2, id == id2);
  }
  EXPECT_EQ(threads.size(), 3u);
}

}  // namespace
}  // namespace lc::app
