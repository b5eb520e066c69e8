#pragma once
// The logo, drawn at any pixel size from a few shapes on a 100 by 100 canvas (y downwards), in
// this order: a rounded tile with a vertical teal gradient; two white strokes, cubic Bézier curves
// from a start dot at (25, 50) to two rings at (75, 30) and (75, 70); the start dot; the upper
// ring in amber; the lower ring in white.
//
// Coverage rule: every shape is known by its signed distance d on the canvas (negative inside).
// An image of N pixels has the scale s = N / 100; its pixel (column j, row i) samples the canvas at
// ((j + 0.5) / s, (i + 0.5) / s), where a shape covers it by clamp(0.5 - d * s, 0, 1). Each edge
// is therefore one pixel wide at every size, with no supersampling. Shapes are painted over each
// other by their coverage; the tile's coverage gives the pixel's alpha, and outside the tile the
// pixel stays fully transparent.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace lc::brand {

// A point on the canvas.
struct pt {
  double x = 0;
  double y = 0;
};

// An 8-bit colour with straight (not premultiplied) alpha.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// A square image: rows from the top, each pixel four bytes (red, green, blue, straight alpha).
struct Image {
  int size = 0;               // width and height in pixels
  std::vector<uint8_t> rgba;  // size * size * 4 bytes

  // The pixel in column col and row row, both inside the image.
  [[nodiscard]] Color At(int col, int row) const;
};

// The logo at size by size pixels; a size of 0 (or less) gives an empty image.
[[nodiscard]] Image Render(int size);
// The logo dimmed to grey, for routing switched off: each pixel's red, green and blue become
// (0.299 R + 0.587 G + 0.114 B) * 0.45 + 90, so every pixel, transparent ones too, is a grey from
// 90 to 204; alpha is that of Render.
[[nodiscard]] Image RenderOff(int size);

// Building blocks of the drawing.

// The points of the cubic Bézier curve from p0 to p3 with control points p1 and p2 at
// t = k / 96 for k = 0 to 96.
[[nodiscard]] std::array<pt, 97> curve(pt p0, pt p1, pt p2, pt p3);
// The distance from p to the segment from a to b (to a when the segment has no length).
[[nodiscard]] double distSeg(pt p, pt a, pt b);
// The distance from p to the nearest segment between consecutive points; infinite for fewer than
// two points.
[[nodiscard]] double distPoly(pt p, std::span<const pt> points);
// The signed distance from (x, y) to the tile: the square from 3 to 97 with corner radius 23.
[[nodiscard]] double sdRoundRect(double x, double y);
// The blend from a to b at t (0 gives a, 1 gives b), each channel rounded; alpha 255.
[[nodiscard]] Color lerp(Color a, Color b, double t);
// Paints paint over under by the amount x (0 to 1): nothing at 0 or less, the paint's colour at 1
// or more, channels rounded in between. The alpha of under is kept.
[[nodiscard]] Color over(Color under, Color paint, double x);

}  // namespace lc::brand
