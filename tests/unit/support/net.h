#pragma once
// Shared pieces of the network tests: running a coroutine to its end on a test's own io_context,
// and loopback endpoints that accept or refuse.

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

namespace lc::testing {

// Runs a coroutine on a fresh io_context until it ends and returns its result.
template <class T>
T RunCo(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}
inline void RunCo(asio::awaitable<void> a) {
  asio::io_context io;
  asio::co_spawn(io, std::move(a), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// A gate that other threads wait at until the test opens it; opened at the latest when it goes out
// of scope, so a failing test never leaves a thread waiting. Copies of Waiter() may outlive it.
class Gate {
 public:
  Gate() = default;
  ~Gate() { Open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void Open() {
    if (!opened_.exchange(true)) p_.set_value();
  }
  [[nodiscard]] std::shared_future<void> Waiter() const { return f_; }

 private:
  std::promise<void> p_;
  std::shared_future<void> f_ = p_.get_future().share();
  std::atomic<bool> opened_{false};
};

inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Runs the coroutine on a strand of io (as dials require) until it ends, processing whatever else
// is pending meanwhile; fails the test after 20 s.
template <class T>
std::optional<T> RunAwait(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(
      asio::make_strand(io), [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  io.restart();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done) << "the coroutine did not end within 20 s";
  if (failure) std::rethrow_exception(failure);
  return out;
}

// A loopback port that nothing listens on: bound once to learn a free number, then closed.
inline asio::ip::tcp::endpoint RefusingEndpoint(asio::io_context& io) {
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(kLoopback, 0));
  asio::ip::tcp::endpoint ep = a.local_endpoint();
  a.close();
  return ep;
}

}  // namespace lc::testing
