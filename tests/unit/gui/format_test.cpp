#include "gui/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lc::gui {
namespace {

TEST(Format, Rates) {
  struct Case {
    double bytesPerSecond;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0 kbit/s"},
      {124.875, "0 kbit/s"},  // 999 bits per second
      {125, "1 kbit/s"},
      {80000, "640 kbit/s"},
      {124999, "1000 kbit/s"},  // just under a megabit
      {125000, "1.0 Mbit/s"},
      {6025000, "48.2 Mbit/s"},
      {124999999, "1000.0 Mbit/s"},
      {125e6, "1.00 Gbit/s"},
      {156.25e6, "1.25 Gbit/s"},
      {-500, "0 kbit/s"},
      {std::nan(""), "0 kbit/s"},
      {std::numeric_limits<double>::infinity(), "0 kbit/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytesPerSecond);
    EXPECT_EQ(FmtRate(c.bytesPerSecond), c.want);
  }
}

TEST(Format, Bytes) {
  struct Case {
    uint64_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1400, "1 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {357040128, "340.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {1299227607, "1.21 GB"},
      {std::numeric_limits<uint64_t>::max(), "17179869184.00 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FmtBytes(c.n), c.want);
  }
}

}  // namespace
}  // namespace lc::gui
