#include "gui/format.h"

#include <cmath>

#include <fmt/format.h>

namespace lc::gui {

std::string FmtRate(double bytesPerSecond) {
  double bits = bytesPerSecond * 8;
  // An infinite rate is as meaningless on screen as NaN.
  if (!std::isfinite(bits) || bits < 1000) return "0 kbit/s";
  if (bits >= 1e9) return fmt::format("{:.2f} Gbit/s", bits / 1e9);
  if (bits >= 1e6) return fmt::format("{:.1f} Mbit/s", bits / 1e6);
  return fmt::format("{:.0f} kbit/s", bits / 1000);
}

std::string FmtBytes(uint64_t n) {
  if (n >= (uint64_t(1) << 30)) return fmt::format("{:.2f} GB", double(n) / double(uint64_t(1) << 30));
  if (n >= (uint64_t(1) << 20)) return fmt::format("{:.1f} MB", double(n) / double(uint64_t(1) << 20));
  if (n >= 1024) return fmt::format("{:.0f} KB", double(n) / 1024);
  return fmt::format("{} B", n);
}

}  // namespace lc::gui
