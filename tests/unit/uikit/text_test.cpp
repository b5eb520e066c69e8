#include "uikit/text.h"

#include <gtest/gtest.h>

namespace lc::uikit {
namespace {

class TextTest : public testing::Test {
 protected:
  Text text;
};

TEST_F(TextTest, MeasuringAddsUpAndScalesWithSize) {
  float ab = text.Measure("Wi-Fi 2", Weight::Regular, 13);
  EXPECT_NEAR(ab, text.Measure("Wi-Fi", Weight::Regular, 13) + text.Measure(" 2", Weight::Regular, 13), 1e-3);
  EXPECT_NEAR(text.Measure("Wi-Fi 2", Weight::Regular, 26), 2 * ab, 1e-3);
  EXPECT_GT(text.Measure("Wi-Fi 2", Weight::Bold, 13), ab);  // bold is wider
  EXPECT_EQ(text.Measure("", Weight::Regular, 13), 0.0f);
  // The arrows and quotes the pages use are in the face: they are not drawn as the "?" fallback.
  for (std::string_view s : {"\u2193", "\u2191", "\u201c", "\u2019", "\u2026", "\u00b7"}) {
    SCOPED_TRACE(s);
    Image a(40, 40), q(40, 40);
    Canvas ca(a, 1), cq(q, 1);
    text.DrawLine(ca, {4, 30}, s, {24, Weight::Regular, Rgb(0xFFFFFF)});
    text.DrawLine(cq, {4, 30}, "?", {24, Weight::Regular, Rgb(0xFFFFFF)});
    EXPECT_NE(a.pixels, q.pixels);
  }
}

TEST_F(TextTest, EllipsisCutsAtExactWidths) {
  const std::string s = "steam.exe downloading";
  float full = text.Measure(s, Weight::Medium, 13);
  float dots = text.Measure("\u2026", Weight::Medium, 13);
  float steam = text.Measure("steam", Weight::Medium, 13);
  struct Case {
    float width;
    std::string want;
  };
  const Case cases[] = {
      {full, s},  // exactly fits: unchanged
      {full + 5, s},
      {full - 0.01f, ""},             // checked below: cut, ends in "…", fits
      {steam + dots, "steam\u2026"},  // the cut lands exactly after "steam"
      {steam + dots + 0.5f * text.Measure(".", Weight::Medium, 13), "steam\u2026"},
      {dots, "\u2026"},
      {dots - 0.01f, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    std::string got = text.Ellipsize(s, Weight::Medium, 13, c.width);
    EXPECT_LE(text.Measure(got, Weight::Medium, 13), c.width + 1e-3);
    if (c.width == full - 0.01f) {
      EXPECT_TRUE(got.ends_with("\u2026")) << got;
      EXPECT_GT(got.size(), 10u);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Spaces before the cut are dropped: "steam …" reads badly.
  float room = text.Measure("steam ", Weight::Medium, 13) + dots;
  EXPECT_EQ(text.Ellipsize(s, Weight::Medium, 13, room), "steam\u2026");
}

TEST_F(TextTest, WrappingKeepsWordsAndWidths) {
  const std::string s = "Traffic of this program goes through the adapter you pick here";
  float width = text.Measure("Traffic of this program", Weight::Regular, 12);
  std::vector<std::string> lines = text.Wrap(s, Weight::Regular, 12, width);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Traffic of this program");
  std::string joined;
  for (const std::string& l : lines) {
    EXPECT_LE(text.Measure(l, Weight::Regular, 12), width + 1e-3) << l;
    joined += (joined.empty() ? "" : " ") + l;
  }
  EXPECT_EQ(joined, s);
  // A line break is kept; a word wider than the line is broken between characters.
  EXPECT_EQ(text.Wrap("a\nb", Weight::Regular, 12, 500), (std::vector<std::string>{"a", "b"}));
  float narrow = text.Measure("Super", Weight::Regular, 12);
  std::vector<std::string> broken = text.Wrap("Supercalifragilistic", Weight::Regular, 12, narrow);
  EXPECT_GE(broken.size(), 3u);
  EXPECT_EQ(broken[0], "Super");
}

TEST_F(TextTest, LabelsAlignLeftAndRight) {
  // The first and last columns with ink, for a label drawn in a 200-wide box at x = 20.
  auto inkSpan = [&](Align align) {
    Image img(240, 30);
    Canvas c(img, 1);
    text.DrawLabel(c, {20, 0, 200, 30}, "Ethernet", {13, Weight::Regular, Rgb(0xFFFFFF)}, align);
    int first = -1, last = -1;
    for (int x = 0; x < img.width; ++x)
      for (int y = 0; y < img.height; ++y)
        if (img.At(x, y) >> 24) {
          if (first < 0) first = x;
          last = x;
        }
    return std::pair{first, last};
  };
  auto [l0, l1] = inkSpan(Align::Left);
  auto [r0, r1] = inkSpan(Align::Right);
  EXPECT_NEAR(l0, 20, 2);
  EXPECT_NEAR(r1, 219, 2);
  EXPECT_NEAR(l1 - l0, r1 - r0, 1);  // the same text, moved
}

}  // namespace
}  // namespace lc::uikit
