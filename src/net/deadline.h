#pragma once
// Deadlines for asynchronous operations. Asio's sockets and timers have no deadlines of their own;
// a Deadline watches one object (a socket, an acceptor, a timer) and cancels its pending operations
// when the time is up or when a stop is requested, whichever comes first. Operations that end with
// operation_aborted then ask the Deadline what happened.
//
//   net::Deadline d(sock, 8s, ctx);
//   auto [ec] = co_await sock.async_connect(ep, kNoThrow);
//   if (ec && d.Disarm() == net::Deadline::Why::Expired) ...  // the time ran out
//
// Threading: the object's executor must be a strand or an io_context run by one thread, and the
// coroutine that owns the Deadline must run on it. The timer's handler runs there, and a stop
// request from another thread is posted there, so the object is never touched beside its owner.
// The watched object must outlive the Deadline; after Disarm (or destruction) nothing touches it.

#include <chrono>
#include <memory>
#include <stop_token>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace lc::net {

class Deadline {
 public:
  enum class Why {
    None,     // still armed, or disarmed before anything fired
    Expired,  // the time ran out
    Stopped,  // the stop token was triggered
  };

  // Watches target for d (a duration of max() never expires) and for stop.
  template <class Target>
  Deadline(Target& target, std::chrono::steady_clock::duration d, std::stop_token stop = {})
      : st_(std::make_shared<State>(target.get_executor(), &target, &cancelTarget<Target>)),
        cb_(std::move(stop), Stop{st_}) {
    if (d != std::chrono::steady_clock::duration::max()) {
      st_->timer.expires_after(d);
      st_->timer.async_wait([st = st_](std::error_code ec) {
        if (!ec) st->fire(Why::Expired);
      });
    }
  }
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Stops watching; returns what fired, if anything.
  Why Disarm();
  // What fired so far.
  [[nodiscard]] Why Fired() const { return st_->why; }
  // Whether the deadline has fired (expired or stopped).
  [[nodiscard]] bool Passed() const { return st_->why != Why::None; }

 private:
  struct State {
    State(asio::any_io_executor ex, void* t, void (*c)(void*)) : timer(std::move(ex)), target(t), cancel(c) {}
    void fire(Why w);
    asio::steady_timer timer;
    void* target;  // null once disarmed
    void (*cancel)(void*);
    Why why = Why::None;
  };
  // Posts the stop to the target's executor.
  struct Stop {
    std::weak_ptr<State> st;
    void operator()() const;
  };

  template <class Target>
  static void cancelTarget(void* t) {
    auto* target = static_cast<Target*>(t);
    if constexpr (requires(std::error_code & ec) { target->cancel(ec); }) {
      std::error_code ignored;
      target->cancel(ignored);
    } else {
      target->cancel();  // timers
    }
  }

  std::shared_ptr<State> st_;
  std::stop_callback<Stop> cb_;
};

}  // namespace lc::net
