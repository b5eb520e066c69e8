#pragma once
// When the next frame is due. Any thread may ask for a redraw now or at a future time; the
// window's thread asks whether a frame is due and how long it may sleep.

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace lc::uikit {

class FrameSchedule {
 public:
  // wake rouses the window's thread from its wait; set it before other threads make requests.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }
  // A frame as soon as possible (any thread).
  void RequestRedraw();
  // A frame at time t, not before (any thread).
  void RequestAt(SteadyTime t);
  // Whether a request is due at now; the requests that are due are used up.
  [[nodiscard]] bool TakeDue(SteadyTime now);
  // The earliest pending request, nullopt when there is none.
  [[nodiscard]] std::optional<SteadyTime> Next() const;

 private:
  mutable std::mutex mu_;
  bool redraw_ = false;            // guarded by mu_
  std::vector<SteadyTime> times_;  // guarded by mu_; few at a time, kept unsorted
  std::function<void()> wake_;
};

}  // namespace lc::uikit
