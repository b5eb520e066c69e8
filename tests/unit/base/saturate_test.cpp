#include "base/saturate.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace lc {
namespace {

TEST(Saturate, AddSatHoldsAtTheLimits) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, want;
  };
  const Case cases[] = {
      {1, 2, 3},          {max - 1, 1, max}, {max - 1, 2, max}, {max, max, max}, {max, min, -1},
      {min + 1, -1, min}, {min, -1, min},    {min, min, min},   {-5, 3, -2},     {max, -1, max - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(AddSat(c.a, c.b), c.want);
    EXPECT_EQ(AddSat(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace lc
