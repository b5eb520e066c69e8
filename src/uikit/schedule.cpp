#include "uikit/schedule.h"

#include <algorithm>

namespace lc::uikit {

void FrameSchedule::RequestRedraw() {
  {
    std::lock_guard lock(mu_);
    redraw_ = true;
  }
  if (wake_) wake_();
}

void FrameSchedule::RequestAt(SteadyTime t) {
  {
    std::lock_guard lock(mu_);
    times_.push_back(t);
  }
  // The waiting thread recomputes its timeout when woken.
  if (wake_) wake_();
}

bool FrameSchedule::TakeDue(SteadyTime now) {
  std::lock_guard lock(mu_);
  bool due = redraw_;
  redraw_ = false;
  auto past = std::remove_if(times_.begin(), times_.end(), [now](SteadyTime t) { return t <= now; });
  if (past != times_.end()) due = true;
  times_.erase(past, times_.end());
  return due;
}

std::optional<SteadyTime> FrameSchedule::Next() const {
  std::lock_guard lock(mu_);
  if (redraw_) return SteadyTime::min();
  if (times_.empty()) return std::nullopt;
  return *std::min_element(times_.begin(), times_.end());
}

}  // namespace lc::uikit
