#include "brand/logo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lc::brand {
namespace {

std::string show(Color c) { return fmt::format("({}, {}, {}, {})", c.r, c.g, c.b, c.a); }

TEST(Logo, DistancesToSegmentsPolylinesAndTheTile) {
  struct Case {
    const char* name;
    double got, want;
  };
  const std::vector<pt> corner = {{0, 0}, {10, 0}, {10, 10}};
  const Case cases[] = {
      {"projection inside the segment", distSeg({5, 3}, {0, 0}, {10, 0}), 3},
      {"beyond b: distance to b", distSeg({13, 4}, {0, 0}, {10, 0}), 5},
      {"before a: distance to a", distSeg({-3, -4}, {0, 0}, {10, 0}), 5},
      {"zero-length segment", distSeg({3, 4}, {1, 1}, {1, 1}), std::hypot(2, 3)},
      {"polyline: nearest of its segments", distPoly({12, 5}, corner), 2},
      {"polyline: the inside of its bend", distPoly({7, 4}, corner), 3},
      {"polyline of one point", distPoly({0, 0}, std::span<const pt>(corner).first(1)),
       std::numeric_limits<double>::infinity()},
      {"polyline of no points", distPoly({0, 0}, {}), std::numeric_limits<double>::infinity()},
      {"tile centre", sdRoundRect(50, 50), -47},
      {"tile edge, middle of a side", sdRoundRect(97, 50), 0},
      {"tile edge, top", sdRoundRect(50, 3), 0},
      {"inside near the left edge", sdRoundRect(10, 50), -7},
      {"outside a straight side", sdRoundRect(50, 99), 2},
      // The corner's arc is centred at (26, 26) with radius 23.
      {"canvas corner, outside the arc", sdRoundRect(0, 0), std::hypot(26, 26) - 23},
      {"on the arc", sdRoundRect(26 - 23 / std::sqrt(2.0), 74 + 23 / std::sqrt(2.0)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::isinf(c.want)) {
      EXPECT_EQ(c.got, c.want);
    } else {
      EXPECT_NEAR(c.got, c.want, 1e-9);
    }
  }
}

TEST(Logo, CurveRunsFromStartToEndThroughTheBezierMidpoint) {
  std::array<pt, 97> points = curve({25, 50}, {52, 50}, {48, 30}, {75, 30});
  EXPECT_EQ(points.front().x, 25);
  EXPECT_EQ(points.front().y, 50);
  EXPECT_EQ(points.back().x, 75);
  EXPECT_EQ(points.back().y, 30);
  // t = 48 / 96 = 0.5: (P0 + 3 P1 + 3 P2 + P3) / 8.
  EXPECT_NEAR(points[48].x, (25 + 3 * 52 + 3 * 48 + 75) / 8.0, 1e-12);
  EXPECT_NEAR(points[48].y, (50 + 3 * 50 + 3 * 30 + 30) / 8.0, 1e-12);
  // t = 1 / 96 on the x coordinate, written out.
  double t = 1 / 96.0, u = 1 - t;
  EXPECT_NEAR(points[1].x, u * u * u * 25 + 3 * u * u * t * 52 + 3 * u * t * t * 48 + t * t * t * 75, 1e-12);
}

TEST(Logo, LerpAndOverRoundEachChannelAndKeepTheirAlpha) {
  struct Case {
    const char* name;
    Color got, want;
  };
  const Color teal{0, 188, 212, 255}, dark{0, 151, 167, 255}, white{255, 255, 255, 255};
  const Color under{10, 20, 30, 77};
  const Case cases[] = {
      {"lerp at 0", lerp(teal, dark, 0), teal},
      {"lerp at 1", lerp(teal, dark, 1), dark},
      // 188 - 18.5 + 0.5 = 170, 212 - 22.5 + 0.5 = 190.
      {"lerp half-way", lerp(teal, dark, 0.5), Color{0, 170, 190, 255}},
      // 0.49 + 0.5 cuts to 0, 0.5 + 0.5 to 1; alpha is 255 whatever the inputs carry.
      {"lerp cuts below a half", lerp(Color{0, 0, 0, 0}, Color{1, 1, 1, 0}, 0.49), Color{0, 0, 0, 255}},
      {"lerp rounds a half up", lerp(Color{0, 0, 0, 0}, Color{1, 1, 1, 0}, 0.5), Color{1, 1, 1, 255}},
      {"over by 0", over(under, white, 0), under},
      {"over by less than 0", over(under, white, -0.5), under},
      {"over by 1 keeps the alpha under it", over(under, white, 1), Color{255, 255, 255, 77}},
      {"over by more than 1", over(under, white, 1.5), Color{255, 255, 255, 77}},
      // 255 * 0.25 + 10 * 0.75 + 0.5 = 71.75; 20 -> 79.25; 30 -> 86.75.
      {"over by a quarter", over(under, white, 0.25), Color{71, 79, 86, 77}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(c.got), show(c.want));
  }
}

// The logo evaluated again from its description, written apart from the module: the curves by
// de Casteljau's construction, the tile as the distance to its inner square minus the corner
// radius, every distance through hypot.
namespace ref {

struct P {
  double x, y;
};

P mix(P a, P b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

std::vector<P> bezier(P p0, P p1, P p2, P p3) {
  std::vector<P> out;
  for (int k = 0; k <= 96; k++) {
    double t = k / 96.0;
    P a = mix(p0, p1, t), b = mix(p1, p2, t), c = mix(p2, p3, t);
    P d = mix(a, b, t), e = mix(b, c, t);
    out.push_back(mix(d, e, t));
  }
  return out;
}

double toPolyline(P p, const std::vector<P>& line) {
  double best = 1e300;
  for (size_t k = 0; k + 1 < line.size(); k++) {
    P a = line[k], b = line[k + 1];
    double len2 = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y);
    double t = len2 == 0 ? 0 : ((p.x - a.x) * (b.x - a.x) + (p.y - a.y) * (b.y - a.y)) / len2;
    P q = mix(a, b, std::clamp(t, 0.0, 1.0));
    best = std::min(best, std::hypot(p.x - q.x, p.y - q.y));
  }
  return best;
}

double tile(P p) {
  // The inner square runs from 26 to 74; the tile is everything within 23 of it.
  double dx = std::max({26 - p.x, 0.0, p.x - 74}), dy = std::max({26 - p.y, 0.0, p.y - 74});
  double inside = std::min({p.x - 26, 74 - p.x, p.y - 26, 74 - p.y});
  double toSquare = (dx > 0 || dy > 0) ? std::hypot(dx, dy) : -inside;
  return toSquare - 23;
}

// Paints one channel set by an amount, the way the drawing rounds.
void paint(double rgb[3], const double with[3], double amount) {
  if (amount <= 0) return;
  for (int k = 0; k < 3; k++) {
    rgb[k] = amount >= 1 ? with[k] : std::floor(with[k] * amount + rgb[k] * (1 - amount) + 0.5);
  }
}

Color pixel(int size, int col, int row) {
  static const std::vector<P> up = bezier({25, 50}, {52, 50}, {48, 30}, {75, 30});
  static const std::vector<P> down = bezier({25, 50}, {52, 50}, {48, 70}, {75, 70});
  double s = size / 100.0;
  P p{(col + 0.5) / s, (row + 0.5) / s};
  auto cover = [s](double d) { return std::clamp(0.5 - d * s, 0.0, 1.0); };
  double alpha = cover(tile(p));
  if (alpha <= 0) return Color{};
  double t = std::clamp((p.y - 3) / 94, 0.0, 1.0);
  double rgb[3] = {0, std::floor(188 - 37 * t + 0.5), std::floor(212 - 45 * t + 0.5)};
  const double white[3] = {255, 255, 255}, amber[3] = {255, 193, 7};
  double rUp = std::hypot(p.x - 75, p.y - 30), rDown = std::hypot(p.x - 75, p.y - 70);
  double strokes = std::min(toPolyline(p, up), toPolyline(p, down));
  paint(rgb, white, cover(strokes - 3.6) * (1 - std::max(cover(rUp - 8.2), cover(rDown - 8.2))));
  paint(rgb, white, cover(std::hypot(p.x - 25, p.y - 50) - 8.5));
  paint(rgb, amber, cover(rUp - 8.2) - cover(rUp - 4.8));
  paint(rgb, white, cover(rDown - 8.2) - cover(rDown - 4.8));
  return Color{static_cast<uint8_t>(rgb[0]), static_cast<uint8_t>(rgb[1]), static_cast<uint8_t>(rgb[2]),
               static_cast<uint8_t>(std::floor(255 * alpha + 0.5))};
}

}  // namespace ref

TEST(Logo, The48PixelLogoMatchesAnIndependentEvaluation) {
  Image img = Render(48);
  ASSERT_EQ(img.size, 48);
  ASSERT_EQ(img.rgba.size(), 48u * 48 * 4);
  int differing = 0;
  for (int row = 0; row < 48; row++) {
    for (int col = 0; col < 48; col++) {
      Color want = ref::pixel(48, col, row);
      if (img.At(col, row) != want && differing++ < 5) {
        ADD_FAILURE() << "pixel (" << col << ", " << row << "): " << show(img.At(col, row)) << ", want " << show(want);
      }
    }
  }
  EXPECT_EQ(differing, 0);

  // A few pixels whose colour the drawing decides outright (s = 0.48; pixel j samples (j + 0.5) / s).
  struct Case {
    const char* name;
    int col, row;
    Color want;
  };
  const Case cases[] = {
      {"canvas corner, outside the tile", 0, 0, Color{}},
      {"start dot", 11, 23, Color{255, 255, 255, 255}},
      {"upper ring", 35, 11, Color{255, 193, 7, 255}},
      {"lower ring", 35, 36, Color{255, 255, 255, 255}},
      // The upper ring's hole shows the tile, not the stroke that runs into it: the gradient at
      // y = 14.5 / 0.48.
      {"upper ring's hole", 35, 14, lerp({0, 188, 212, 255}, {0, 151, 167, 255}, (14.5 / 0.48 - 3) / 94)},
      {"tile below the strokes", 24, 44, lerp({0, 188, 212, 255}, {0, 151, 167, 255}, (44.5 / 0.48 - 3) / 94)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(img.At(c.col, c.row)), show(c.want));
  }
}

TEST(Logo, CentreIsOpaqueAndCornersTransparent) {
  Image img = Render(100);
  ASSERT_EQ(img.size, 100);
  EXPECT_EQ(img.At(50, 50).a, 255);
  for (auto [col, row] : {std::pair{0, 0}, {99, 0}, {0, 99}, {99, 99}}) {
    SCOPED_TRACE(fmt::format("{}, {}", col, row));
    EXPECT_EQ(show(img.At(col, row)), show(Color{}));
  }
}

TEST(Logo, SizeZeroOrLessGivesAnEmptyImage) {
  for (int size : {0, -1}) {
    SCOPED_TRACE(size);
    for (const Image& img : {Render(size), RenderOff(size)}) {
      EXPECT_EQ(img.size, 0);
      EXPECT_TRUE(img.rgba.empty());
    }
  }
}

TEST(Logo, OffIsTheSameDrawingInGrey) {
  for (int size : {16, 48}) {
    SCOPED_TRACE(size);
    Image on = Render(size), off = RenderOff(size);
    ASSERT_EQ(off.size, size);
    for (int row = 0; row < size; row++) {
      for (int col = 0; col < size; col++) {
        Color a = on.At(col, row), b = off.At(col, row);
        int grey = static_cast<int>((0.299 * a.r + 0.587 * a.g + 0.114 * a.b) * 0.45 + 90);
        ASSERT_TRUE(b.r == b.g && b.g == b.b && b.r >= 90 && b.r <= 204 && b.r == grey && b.a == a.a)
            << "pixel (" << col << ", " << row << "): " << show(b) << " from " << show(a);
      }
    }
  }
}

}  // namespace
}  // namespace lc::brand
