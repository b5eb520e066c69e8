#pragma once
// Rates as the program shows them: in bits per second, with the unit that keeps the figure short.

#include <string>

namespace lc {

// bytesPerSecond × 8 as "1.00 Gbit/s" (from 1e9), "10.0 Mbit/s" (from 1e6), "125 kbit/s", and
// "0 kbit/s" below 1000 bit/s (zero, negative and not-a-number values included).
[[nodiscard]] std::string FormatBitRate(double bytesPerSecond);

}  // namespace lc
