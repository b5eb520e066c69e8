#include "links/stats.h"

#include <gtest/gtest.h>

namespace lc::links {
namespace {

TEST(FormatNICs, ExactLines) {
  // Built whole: assigning field by field trips an optimised GCC 12's string warnings.
  const SlotStats wifi{.Name = "Wi-Fi",
                       .State = "up",
                       .State6 = "-",
                       .Weight = 1,
                       .Weight6 = 0.5,
                       .Present = true,
                       .Active = 3,
                       .Total = 12,
                       .Failed = 2,
                       .RateIn = 250000,
                       .RateOut = 125000,
                       .LinkIn = 1250000,
                       .LinkOut = 125000,
                       .Limit = Speed{50, 10}};
  const SlotStats gone{.Name = "Ethernet ü",  // padded by characters, not bytes
                       .State = "no internet",
                       .State6 = "checking",
                       .Weight = 0.05,
                       .Weight6 = 1,
                       .Active = 1,
                       .Total = 123456};
  EXPECT_EQ(formatNICs({wifi, gone}),
            "Wi-Fi          v4 up          v6 -           link down   10.0 up   1.0 Mbit/s  via Lanecaster    3.0  "
            "active   3  total    12  w 1.00/0.50  failed 2  limit ↓50 ↑10 Mbit/s\n"
            "Ethernet ü     v4 no internet v6 checking    link down    0.0 up   0.0 Mbit/s  via Lanecaster    0.0  "
            "active   1  total 123456  w 0.05/1.00  failed 0 (gone)\n");
  EXPECT_EQ(formatNICs({}), "");
}

}  // namespace
}  // namespace lc::links
