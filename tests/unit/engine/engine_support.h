#pragma once
// Shared pieces of the engine tests: a clock the test moves by hand, adapters to feed the
// scheduler, a pacer on a virtual clock and a way to run a coroutine to its end.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "engine/rate_limit.h"
#include "engine/scheduler.h"

namespace lc::engine::testing {

// A clock that stands still until the test moves it.
struct FakeClock {
  std::shared_ptr<Time> t = std::make_shared<Time>(Time{} + std::chrono::hours(24 * 365 * 50));
  [[nodiscard]] NowFunc Func() const {
    return [t = t] { return *t; };
  }
  void Advance(Duration d) const { *t += d; }
};

struct TestNic {
  std::string name{};
  std::string ip4{};  // empty: none
  std::string ip6{};  // empty: none
  nics::Kind kind = nics::Kind::Internet;
  nics::Conn conn = nics::Conn::Ethernet;
  double weight = 1;
  int index = 0;
};

inline nics::Nic MakeNic(const TestNic& s) {
  nics::Nic n;
  n.Name = s.name;
  n.Index = s.index;
  if (!s.ip4.empty()) n.IP = asio::ip::make_address_v4(s.ip4);
  if (!s.ip6.empty()) n.IP6 = asio::ip::make_address_v6(s.ip6);
  n.Kind = s.kind;
  n.Conn = s.conn;
  n.Weight = s.weight;
  return n;
}

// A scheduler on a fake clock with a fixed random seed and no interface counters.
inline SchedulerOptions TestOptions(const FakeClock& clock, uint64_t seed = 1) {
  SchedulerOptions o;
  o.now = clock.Func();
  o.octets = [](int) { return std::optional<nics::OctetCounts>(); };
  o.probeTargets = {};
  o.seed = seed;
  return o;
}

// The slot with this name, or null.
inline SlotPtr Find(const Scheduler& s, std::string_view name) {
  for (const SlotPtr& sl : s.Slots()) {
    if (sl->Name == name) return sl;
  }
  return nullptr;
}

// A pacer whose sleeps return at once and move its clock, recording how long each one was. A sleep
// on a cancelled context fails without moving the clock. Not thread-safe.
class VirtualPacer final : public Pacer {
 public:
  [[nodiscard]] Time Now() const override { return now; }
  asio::awaitable<Error> Sleep(Duration d, FlowContext* ctx) const override {
    if (ctx && ctx->Cancelled()) co_return MakeError("cancelled");
    sleeps.push_back(d);
    now += d;
    co_return Error{};
  }
  [[nodiscard]] Duration Slept() const {
    Duration total{0};
    for (Duration d : sleeps) total += d;
    return total;
  }

  mutable Time now = Time{} + std::chrono::hours(1000);
  mutable std::vector<Duration> sleeps;
};

// Records each piece it is given and answers from a script of (count, error) per call; past the
// script it writes everything.
struct ScriptedWriter {
  std::vector<size_t> pieces;
  std::vector<std::pair<long, std::string>> script;  // count -1: the whole piece
  asio::awaitable<std::pair<size_t, Error>> operator()(asio::const_buffer b) {
    size_t i = pieces.size();
    pieces.push_back(b.size());
    if (i >= script.size()) co_return std::pair<size_t, Error>(b.size(), Error{});
    auto [n, err] = script[i];
    size_t wrote = n < 0 ? b.size() : static_cast<size_t>(n);
    co_return std::pair<size_t, Error>(wrote, err.empty() ? Error{} : MakeError(err));
  }
};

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

}  // namespace lc::engine::testing
