#include "gui/history.h"

#include <gtest/gtest.h>

namespace lc::gui {
namespace {

TEST(RateHistory, SeriesIsRightAlignedOldestFirst) {
  History h;
  EXPECT_EQ(h.Peak(), 0);
  for (int i = 1; i <= 5; i++) h.Push(i, 10 * i);
  const Series down = h.DownSeries();
  const Series up = h.UpSeries();
  for (size_t i = 0; i < 115; i++) ASSERT_EQ(down[i], 0) << i;
  for (size_t k = 0; k < 5; k++) {
    EXPECT_EQ(down[115 + k], k + 1.0);
    EXPECT_EQ(up[115 + k], 10 * (k + 1.0));
  }
  EXPECT_EQ(h.Peak(), 55);
}

TEST(RateHistory, KeepsTheNewest120) {
  History h;
  for (int i = 0; i < 130; i++) h.Push(i, i == 3 ? 1000 : 0);  // the large sample is pushed out
  EXPECT_EQ(h.Len(), 120u);
  const Series down = h.DownSeries();
  for (size_t k = 0; k < 120; k++) ASSERT_EQ(down[k], 10.0 + k) << k;
  EXPECT_EQ(h.Peak(), 129);
}

}  // namespace
}  // namespace lc::gui
