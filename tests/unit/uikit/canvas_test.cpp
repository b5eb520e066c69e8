#include "uikit/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace lc::uikit {
namespace {

constexpr Color White{255, 255, 255, 255};

// The coverage of a pixel drawn in opaque white on a transparent image, 0..1.
float alphaAt(const Image& img, int x, int y) { return float(img.At(x, y) >> 24) / 255.0f; }

TEST(Canvas, EdgeCoverageMatchesTheCoveredArea) {
  struct Case {
    Rect r;
    int x, y;
    float want;
  };
  const Case cases[] = {
      {{0.5f, 0, 10, 4}, 0, 1, 0.5f},     // left edge through the middle of the pixel
      {{0.5f, 0, 10, 4}, 5, 1, 1.0f},     // inside
      {{0.5f, 0, 10, 4}, 10, 1, 0.5f},    // right edge at 10.5
      {{0.25f, 0, 10, 4}, 0, 1, 0.75f},   // a quarter left out
      {{0, 0.5f, 4, 4}, 1, 0, 0.5f},      // top edge
      {{0.5f, 0.5f, 4, 4}, 0, 0, 0.25f},  // a corner: half of a half
      {{2, 2, 3, 3}, 1, 2, 0.0f},         // just outside an aligned box
      {{2, 2, 3, 3}, 4, 4, 1.0f},         // its last pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r.x << "," << c.r.y << " px " << c.x << "," << c.y);
    Image img(16, 8);
    Canvas canvas(img, 1);
    canvas.FillRect(c.r, White);
    EXPECT_NEAR(alphaAt(img, c.x, c.y), c.want, 0.01f);
  }
}

TEST(Canvas, DiagonalAndCircleCoverage) {
  // A triangle whose hypotenuse runs through pixel corners cuts each pixel on it in half.
  Image img(8, 8);
  Canvas canvas(img, 1);
  Path tri;
  tri.MoveTo({0, 0}).LineTo({8, 0}).LineTo({0, 8}).Close();
  canvas.FillPath(tri, White);
  EXPECT_NEAR(alphaAt(img, 3, 4), 0.5f, 0.01f);
  EXPECT_NEAR(alphaAt(img, 1, 1), 1.0f, 0.01f);
  EXPECT_NEAR(alphaAt(img, 5, 5), 0.0f, 0.01f);

  // The summed coverage of a circle is its area.
  Image disc(40, 40);
  Canvas dc(disc, 1);
  dc.FillCircle({20, 20}, 15, White);
  float sum = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) sum += alphaAt(disc, x, y);
  EXPECT_NEAR(sum, std::numbers::pi_v<float> * 15 * 15, 0.005f * 707);
}

TEST(Canvas, OnePixelBorderInsideARoundedBox) {
  Image img(24, 16);
  Canvas canvas(img, 1);
  const Color border = Rgb(0x393939), fill = Rgb(0x1E1E1E);
  // A box: the border colour, then 1 px inside it the background with a radius 1 smaller.
  canvas.FillRect({2, 2, 20, 12}, border, Radii::All(4));
  canvas.FillRect({3, 3, 18, 10}, fill, Radii::All(3));
  EXPECT_EQ(img.ColorAt(2, 8), border);    // left edge, straight part
  EXPECT_EQ(img.ColorAt(12, 13), border);  // bottom edge
  EXPECT_EQ(img.ColorAt(3, 8), fill);      // just inside
  EXPECT_EQ(img.ColorAt(12, 8), fill);
  EXPECT_LT(img.ColorAt(2, 2).a, 40);  // the rounded corner leaves the corner pixel almost empty

  // The same outline as a ring: the inside stays empty, the line is exactly one pixel.
  Image ring(24, 16);
  Canvas rc(ring, 1);
  rc.StrokeRect({2, 2, 20, 12}, White, 1, Radii::All(4));
  EXPECT_NEAR(alphaAt(ring, 2, 8), 1.0f, 0.01f);
  EXPECT_NEAR(alphaAt(ring, 3, 8), 0.0f, 0.01f);
  EXPECT_NEAR(alphaAt(ring, 12, 2), 1.0f, 0.01f);
  EXPECT_NEAR(alphaAt(ring, 12, 8), 0.0f, 0.01f);
}

TEST(Canvas, CompositingOrderAndPremultipliedAlpha) {
  Image img(4, 1);
  Canvas canvas(img, 1);
  canvas.FillRect({0, 0, 2, 1}, Rgb(0xFF0000));
  canvas.FillRect({0, 0, 2, 1}, WithAlpha(Rgb(0x0000FF), 128));
  canvas.FillRect({2, 0, 2, 1}, WithAlpha(Rgb(0x0000FF), 128));
  canvas.FillRect({2, 0, 2, 1}, Rgb(0xFF0000));
  Color a = img.ColorAt(0, 0), b = img.ColorAt(2, 0);
  EXPECT_NEAR(a.r, 127, 1);
  EXPECT_NEAR(a.b, 128, 1);
  EXPECT_EQ(a.a, 255);
  EXPECT_EQ(b, Rgb(0xFF0000));  // opaque on top hides what is below
  // Translucent over transparent keeps its own colour and alpha.
  Image clear(1, 1);
  Canvas cc(clear, 1);
  cc.FillRect({0, 0, 1, 1}, WithAlpha(Rgb(0x26C6DA), 100));
  Color c = clear.ColorAt(0, 0);
  EXPECT_EQ(c.a, 100);
  EXPECT_NEAR(c.r, 0x26, 2);
  EXPECT_NEAR(c.g, 0xC6, 2);
}

TEST(Canvas, NoSeamsBetweenPiecesOfOneShape) {
  // A polyline's segments and joins, and two aligned boxes side by side, at scale 1 and 2.
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    Image img(int(40 * scale), int(20 * scale));
    Canvas canvas(img, scale);
    Path line;
    line.MoveTo({2, 10}).LineTo({12, 10}).LineTo({22, 4});
    canvas.StrokePath(line, White, 4);
    int jx = int(12 * scale), jy = int(10 * scale);
    EXPECT_NEAR(alphaAt(img, jx, jy), 1.0f, 0.01f);
    EXPECT_NEAR(alphaAt(img, jx - 1, jy - 1), 1.0f, 0.01f);
    canvas.FillRect({26, 2, 5, 10}, White);
    canvas.FillRect({31, 2, 5, 10}, White);
    for (int dx = -1; dx <= 0; ++dx) EXPECT_NEAR(alphaAt(img, int(31 * scale) + dx, int(6 * scale)), 1.0f, 0.01f);
  }
}

TEST(Canvas, ClippingToARoundedRectangle) {
  Image img(20, 20);
  Canvas canvas(img, 1);
  canvas.PushClip({4, 4, 12, 12}, Radii::All(3));
  canvas.FillRect({0, 0, 20, 20}, White);
  canvas.PopClip();
  EXPECT_EQ(alphaAt(img, 2, 10), 0.0f);   // outside the clip
  EXPECT_EQ(alphaAt(img, 10, 10), 1.0f);  // inside
  EXPECT_LT(alphaAt(img, 4, 4), 0.1f);    // the clip's rounded corner
  EXPECT_EQ(alphaAt(img, 4, 10), 1.0f);   // its straight side
  // After PopClip the whole image is drawable again; nested clips intersect.
  canvas.PushClip({0, 0, 10, 20});
  canvas.PushClip({5, 0, 10, 20});
  canvas.FillRect({0, 0, 20, 1}, White);
  canvas.PopClip();
  canvas.PopClip();
  EXPECT_EQ(alphaAt(img, 4, 0), 0.0f);
  EXPECT_EQ(alphaAt(img, 7, 0), 1.0f);
  EXPECT_EQ(alphaAt(img, 11, 0), 0.0f);
}

TEST(Canvas, GroupsWithOpacityAndOffset) {
  Image img(20, 4);
  Canvas canvas(img, 1);
  canvas.PushGroup(0.5f, {2, 0});
  canvas.FillRect({0, 0, 6, 4}, White);
  canvas.FillRect({4, 0, 6, 4}, White);  // overlaps the first inside the group
  canvas.PopGroup();
  EXPECT_EQ(alphaAt(img, 1, 1), 0.0f);  // moved right by 2
  EXPECT_NEAR(alphaAt(img, 3, 1), 0.5f, 0.01f);
  EXPECT_NEAR(alphaAt(img, 7, 1), 0.5f, 0.01f);  // the overlap is not darker: the group fades as one
  // An offset-only group draws straight through.
  canvas.PushGroup(1, {15, 0});
  canvas.FillRect({0, 0, 2, 4}, White);
  canvas.PopGroup();
  EXPECT_EQ(alphaAt(img, 15, 1), 1.0f);
  EXPECT_EQ(canvas.Offset().x, 0.0f);
}

TEST(Canvas, NestedGroupsDrawIntoTheirFadingParent) {
  // A fading group with further groups pushed inside it: what they draw lands in the fading
  // group's layer however many groups follow, and fades with it.
  Image img(20, 4);
  Canvas canvas(img, 1);
  canvas.PushGroup(0.5f, {0, 0});
  for (int i = 0; i < 8; ++i) canvas.PushGroup(1, {1, 0});
  canvas.FillRect({0, 0, 2, 4}, White);
  for (int i = 0; i < 8; ++i) canvas.PopGroup();
  canvas.PopGroup();
  EXPECT_EQ(alphaAt(img, 7, 1), 0.0f);
  EXPECT_NEAR(alphaAt(img, 8, 1), 0.5f, 0.01f);
  EXPECT_NEAR(alphaAt(img, 9, 1), 0.5f, 0.01f);
  EXPECT_EQ(alphaAt(img, 10, 1), 0.0f);
}

TEST(Canvas, LinearGradientBlendsItsStopsAlongItsLine) {
  Image img(101, 4);
  Canvas canvas(img, 1);
  canvas.Clear(Rgb(0x000000));
  // Transparent white at both ends, opaque white in the middle; device pixel centres at x + 0.5.
  LinearGradient band{{0.5f, 0}, {100.5f, 0}, {{0, WithAlpha(White, 0)}, {0.5f, White}, {1, WithAlpha(White, 0)}}};
  canvas.FillRect({0, 0, 101, 4}, band);
  EXPECT_EQ(img.ColorAt(0, 1), Rgb(0x000000));
  EXPECT_NEAR(img.ColorAt(25, 1).r, 128, 2);
  EXPECT_GE(img.ColorAt(50, 1).r, 253);  // the ramp has 256 steps
  EXPECT_NEAR(img.ColorAt(75, 1).r, 128, 2);
  EXPECT_EQ(img.ColorAt(100, 1), Rgb(0x000000));
  // Outside its line it keeps the end colours; its shape's coverage still applies at the edges.
  Image small(10, 2);
  Canvas c2(small, 1);
  c2.FillRect({0, 0, 9.5f, 2}, LinearGradient{{3, 0}, {5, 0}, {{0, Rgb(0xFF0000)}, {1, Rgb(0x0000FF)}}});
  EXPECT_EQ(small.ColorAt(0, 0), Rgb(0xFF0000));
  EXPECT_EQ(small.ColorAt(8, 0), Rgb(0x0000FF));
  EXPECT_NEAR(small.ColorAt(9, 0).a, 128, 2);
}

TEST(Canvas, ImagesAreScaledToFitAndCentred) {
  std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 0, 255, 255};  // 2 x 1: red, blue
  Image src = Image::FromRgba(2, 1, rgba);
  Image img(10, 10);
  Canvas canvas(img, 1);
  canvas.DrawImage(src, {0, 0, 10, 10});
  EXPECT_EQ(alphaAt(img, 5, 1), 0.0f);  // letterboxed: 10 x 5 in the middle
  EXPECT_EQ(alphaAt(img, 5, 8), 0.0f);
  EXPECT_EQ(img.ColorAt(0, 5), Rgb(0xFF0000));
  EXPECT_EQ(img.ColorAt(9, 5), Rgb(0x0000FF));
}

}  // namespace
}  // namespace lc::uikit
