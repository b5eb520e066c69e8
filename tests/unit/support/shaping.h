#pragma once
// Shared pieces of the shaping tests: a pacer on a virtual clock and a scripted writer.

#include <string>
#include <utility>
#include <vector>

#include "shaping/rate_limit.h"

namespace lc::testing {

// A pacer whose sleeps return at once and move its clock, recording how long each one was. A sleep
// on a cancelled context fails without moving the clock. Not thread-safe.
class VirtualPacer final : public shaping::Pacer {
 public:
  [[nodiscard]] SteadyTime Now() const override { return now; }
  asio::awaitable<Error> Sleep(Duration d, shaping::FlowContext* ctx) const override {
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

  mutable SteadyTime now = SteadyTime{} + std::chrono::hours(1000);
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

}  // namespace lc::testing
