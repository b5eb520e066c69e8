#include "uikit/icon.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lc::uikit {
namespace {

TEST(Icon, DecodesLayersAndCommands) {
  Result<VectorIcon> icon = DecodeIcon("stroke 2: M5 12 H19 M12 5 v14 | fill: M4 4 L8 4 L8 8 Z");
  ASSERT_TRUE(icon) << icon.error().message;
  ASSERT_EQ(icon->layers.size(), 2u);
  EXPECT_EQ(icon->layers[0].stroke, 2);
  const auto& subs = icon->layers[0].path.Subpaths();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1].points.back().y, 19);  // relative v from 5
  EXPECT_EQ(icon->layers[1].stroke, 0);
  EXPECT_TRUE(icon->layers[1].path.Subpaths()[0].closed);
}

TEST(Icon, ArcsFollowTheirCircle) {
  // Two half circles around (12, 12) of radius 6.
  Result<VectorIcon> icon = DecodeIcon("stroke 2: M6 12 A6 6 0 1 0 18 12 A6 6 0 1 0 6 12 Z");
  ASSERT_TRUE(icon) << icon.error().message;
  float minY = 99, maxY = -99;
  for (const Path::Sub& s : icon->layers[0].path.Subpaths()) {
    for (Point p : s.points) {
      EXPECT_NEAR(std::hypot(p.x - 12, p.y - 12), 6, 1e-3);
      minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
  }
  EXPECT_NEAR(minY, 6, 0.1);  // both halves are there
  EXPECT_NEAR(maxY, 18, 0.1);
  // Sweep clear goes the other way round: from (6, 12) to (18, 12) over the top.
  Result<VectorIcon> top = DecodeIcon("stroke 2: M6 12 A6 6 0 0 1 18 12");
  ASSERT_TRUE(top);
  for (Point p : top->layers[0].path.Subpaths()[0].points) EXPECT_LE(p.y, 12.001f);
}

TEST(Icon, BadDataSaysWhatAndWhere) {
  struct Case {
    std::string_view data, err;
  };
  const Case cases[] = {
      {"M4 4 L8 8", "layer 1: no \"fill:\" or \"stroke W:\" before the path"},
      {"paint: M4 4", "layer 1: \"paint\" is neither fill nor stroke"},
      {"stroke 0: M4 4 L5 5", "layer 1: \"0\" is not a stroke width from 0 to 24"},
      {"stroke: M4 4 L5 5", "layer 1: \"\" is not a stroke width"},
      {"fill: M4 4 L8 8 | fill:", "layer 2: no path"},
      {"fill: 4 4", "layer 1: the path must start with a command at offset 1"},
      {"fill: M4 4 L8", "layer 1: expected a number at offset"},
      {"fill: M4 4 X8 8", "layer 1: unknown command 'X' at offset 6"},
      {"fill: M4 4 A2 3 0 0 1 8 8", "layer 1: only circular arcs"},
      {"fill: M4 4 L1e9 4", "layer 1: expected a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Result<VectorIcon> icon = DecodeIcon(c.data);
    ASSERT_FALSE(icon);
    EXPECT_NE(icon.error().message.find(c.err), std::string::npos) << icon.error().message;
  }
}

TEST(Icon, DrawsAtItsSizeAndColour) {
  Result<VectorIcon> icon = DecodeIcon("fill: M0 0 H24 V12 H0 Z");  // the top half
  ASSERT_TRUE(icon);
  Image img(20, 20);
  Canvas c(img, 2);
  DrawIcon(c, *icon, {1, 1}, 8, Rgb(0x26C6DA));  // 16 x 8 px from (2, 2)
  EXPECT_EQ(img.ColorAt(3, 3), Rgb(0x26C6DA));
  EXPECT_EQ(img.ColorAt(17, 9), Rgb(0x26C6DA));
  EXPECT_EQ(img.ColorAt(3, 11).a, 0);
  EXPECT_EQ(img.ColorAt(19, 3).a, 0);
}

}  // namespace
}  // namespace lc::uikit
