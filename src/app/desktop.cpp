#include "app/desktop.h"

#include <condition_variable>

#include "state/status.h"

namespace lc::app {

Error RoutingCtl::SetRouting(bool on) {
  std::lock_guard lock(op_);
  if (on == routing_.load(std::memory_order_relaxed)) return {};
  if (on) {
    if (Error e = on_()) return e;
    routing_.store(true, std::memory_order_relaxed);
    return {};
  }
  off_();
  routing_.store(false, std::memory_order_relaxed);
  return {};
}

void TakeMarkers(const std::string& stateDir, const MarkerActions& a) {
  const std::function<void()>* acts[] = {&a.quit, &a.open, &a.on, &a.off};
  for (size_t i = 0; i < std::size(AppMarkers); i++) {
    if (state::TakeMarker(stateDir, AppMarkers[i]) && *acts[i]) (*acts[i])();
  }
}

void RunMarkers(std::stop_token stop, const std::string& stateDir, const MarkerActions& a, Duration period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    TakeMarkers(stateDir, a);
    cv.wait_for(lock, stop, period, [] { return false; });
  }
}

void QuitFunc::EndRouting() {
  std::call_once(cleaned_, [this] {
    for (const auto* step : {&steps_.routingOff, &steps_.closeTun, &steps_.flush, &steps_.clear}) {
      if (*step) (*step)();
    }
  });
}

void QuitFunc::operator()() {
  EndRouting();
  std::call_once(ended_, [this] {
    if (steps_.end) steps_.end();
  });
}

}  // namespace lc::app
