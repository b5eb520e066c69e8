#include "uikit/layout.h"

#include <gtest/gtest.h>

namespace lc::uikit {
namespace {

TEST(Layout, RowsAndColumnsShareSpaceByWeight) {
  struct Case {
    std::string_view name;
    float length, gap;
    std::vector<Item> items;
    std::vector<std::pair<float, float>> want;  // offset, size
  };
  const Case cases[] = {
      {"fixed only", 100, 0, {Fixed(30), Fixed(20)}, {{0, 30}, {30, 20}}},
      {"one flexible takes the rest", 100, 0, {Fixed(30), Flex(), Fixed(20)}, {{0, 30}, {30, 50}, {80, 20}}},
      {"weights", 100, 0, {Flex(1), Flex(3)}, {{0, 25}, {25, 75}}},
      {"gaps come off first", 100, 10, {Fixed(20), Flex(), Flex()}, {{0, 20}, {30, 30}, {70, 30}}},
      {"spacer pushes to the end", 100, 0, {Flex(), Fixed(40)}, {{0, 60}, {60, 40}}},
      {"too small: flexible get nothing, the last is cut",
       50,
       0,
       {Fixed(30), Flex(), Fixed(40)},
       {{0, 30}, {30, 0}, {30, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Rect> row = Row({10, 5, c.length, 8}, c.items, c.gap);
    std::vector<Rect> col = Column({5, 10, 8, c.length}, c.items, c.gap);
    ASSERT_EQ(row.size(), c.want.size());
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_FLOAT_EQ(row[i].x, 10 + c.want[i].first);
      EXPECT_FLOAT_EQ(row[i].w, c.want[i].second);
      EXPECT_FLOAT_EQ(row[i].h, 8);
      EXPECT_FLOAT_EQ(col[i].y, 10 + c.want[i].first);
      EXPECT_FLOAT_EQ(col[i].h, c.want[i].second);
    }
  }
}

TEST(Layout, PlaceAlignsAndInsets) {
  Rect outer{0, 0, 100, 40};
  EXPECT_FLOAT_EQ(Place(outer, 20, 10, HAlign::Right, VAlign::Center).x, 80);
  EXPECT_FLOAT_EQ(Place(outer, 20, 10, HAlign::Right, VAlign::Center).y, 15);
  EXPECT_FLOAT_EQ(Place(outer, 20, 10, HAlign::Center, VAlign::Bottom).x, 40);
  EXPECT_FLOAT_EQ(Place(outer, 200, 10, HAlign::Center, VAlign::Top).w, 100);  // never larger
  Rect in = outer.Inset(9, 2, 9, 2);
  EXPECT_FLOAT_EQ(in.x, 9);
  EXPECT_FLOAT_EQ(in.w, 82);
  EXPECT_FLOAT_EQ(outer.Inset(30).h, 0);
}

}  // namespace
}  // namespace lc::uikit
