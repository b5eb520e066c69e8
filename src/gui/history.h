#pragma once
// The last minute of a rate: a ring of 120 download and upload samples, one per status record
// (every 500 ms while routing is on). The window draws it as a curve, oldest sample on the left.

#include <array>
#include <cstddef>

namespace lc::gui {

// Samples a history holds.
inline constexpr size_t HistoryLen = 120;

// One curve's worth of samples, oldest first.
using Series = std::array<double, HistoryLen>;

class History {
 public:
  // Stores one sample pair, dropping the oldest once the ring is full.
  void Push(double down, double up);

  // Both directions as 120 entries, oldest first and right-aligned: with n samples held, the first
  // 120 - n entries are 0.
  [[nodiscard]] Series DownSeries() const { return series(down_); }
  [[nodiscard]] Series UpSeries() const { return series(up_); }

  // The largest down + up of one sample held; 0 when empty.
  [[nodiscard]] double Peak() const;

  [[nodiscard]] size_t Len() const { return n_; }

 private:
  [[nodiscard]] Series series(const Series& ring) const;

  Series down_{};
  Series up_{};      // same positions as down_
  size_t n_ = 0;     // samples held, 0 to HistoryLen
  size_t head_ = 0;  // position of the next write
};

}  // namespace lc::gui
