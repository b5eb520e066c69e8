#include "gui/history.h"

#include <algorithm>

namespace lc::gui {

void History::Push(double down, double up) {
  down_[head_] = down;
  up_[head_] = up;
  head_ = (head_ + 1) % HistoryLen;
  n_ = std::min(n_ + 1, HistoryLen);
}

Series History::series(const Series& ring) const {
  Series out{};
  const size_t first = (head_ + HistoryLen - n_) % HistoryLen;  // ring position of the oldest sample
  for (size_t k = 0; k < n_; k++) out[HistoryLen - n_ + k] = ring[(first + k) % HistoryLen];
  return out;
}

double History::Peak() const {
  // The held samples are the first n positions until the ring wraps, and all of them after.
  double peak = 0;
  for (size_t i = 0; i < n_; i++) peak = std::max(peak, down_[i] + up_[i]);
  return peak;
}

}  // namespace lc::gui
