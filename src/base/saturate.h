#pragma once
// Saturating arithmetic for counters that outside data (a damaged or hand-edited file) can bring
// near the limits: a sum holds at the limit instead of overflowing.

#include <cstdint>
#include <limits>

namespace lc {

// a + b, held at the int64_t limits.
[[nodiscard]] constexpr int64_t AddSat(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace lc
