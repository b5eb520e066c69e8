#include "base/rate.h"

#include <fmt/format.h>

namespace lc {

std::string FormatBitRate(double bytesPerSecond) {
  const double bits = bytesPerSecond * 8;
  if (bits >= 1e9) return fmt::format("{:.2f} Gbit/s", bits / 1e9);
  if (bits >= 1e6) return fmt::format("{:.1f} Mbit/s", bits / 1e6);
  // Written so that NaN lands here too.
  if (!(bits >= 1000)) return "0 kbit/s";
  return fmt::format("{:.0f} kbit/s", bits / 1000);
}

}  // namespace lc
