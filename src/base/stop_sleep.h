#pragma once
// Waiting that a stop request cuts short: the background loops' sleeps.

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/clock.h"

namespace lc {

// Waits for d; false when a stop was requested (before or during the wait).
[[nodiscard]] inline bool SleepFor(std::stop_token stop, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace lc
