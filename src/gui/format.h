#pragma once
// How the window writes rates and byte counts.

#include <cstdint>
#include <string>

namespace lc::gui {

// A rate given in bytes per second, in bits: "1.25 Gbit/s", "48.2 Mbit/s", "640 kbit/s"; anything
// under 1000 bits per second (and what is not a finite number) is "0 kbit/s".
[[nodiscard]] std::string FmtRate(double bytesPerSecond);
// A byte count in units of 1024: "1.21 GB", "340.5 MB", "12 KB", "1023 B".
[[nodiscard]] std::string FmtBytes(uint64_t n);

}  // namespace lc::gui
