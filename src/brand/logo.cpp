#include "brand/logo.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace lc::brand {

namespace {

constexpr Color TileTop{0, 188, 212, 255};     // at y = 3
constexpr Color TileBottom{0, 151, 167, 255};  // at y = 97
constexpr Color White{255, 255, 255, 255};
constexpr Color Amber{255, 193, 7, 255};

constexpr pt StartDot{25, 50};
constexpr pt UpperEnd{75, 30};
constexpr pt LowerEnd{75, 70};
constexpr double StrokeHalfWidth = 3.6;
constexpr double DotRadius = 8.5;
constexpr double RingInner = 4.8;
constexpr double RingOuter = 8.2;

using Polyline = std::array<pt, 97>;

// The two strokes, computed once: every pixel of every rendering measures its distance to both.
const Polyline& upperStroke() {
  static const Polyline points = curve(StartDot, {52, 50}, {48, 30}, UpperEnd);
  return points;
}
const Polyline& lowerStroke() {
  static const Polyline points = curve(StartDot, {52, 50}, {48, 70}, LowerEnd);
  return points;
}

double dist(pt a, pt b) { return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y)); }

// How much of a pixel a shape at signed distance d covers, at scale s pixels per canvas unit.
double coverage(double d, double s) { return std::clamp(0.5 - d * s, 0.0, 1.0); }

// A channel value cut to an integer; values outside the channel's range (a blend asked for with t
// outside 0 to 1) stop at its ends.
uint8_t cut(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

void put(Image& img, int col, int row, Color c) {
  size_t at = (static_cast<size_t>(row) * static_cast<size_t>(img.size) + static_cast<size_t>(col)) * 4;
  img.rgba[at] = c.r;
  img.rgba[at + 1] = c.g;
  img.rgba[at + 2] = c.b;
  img.rgba[at + 3] = c.a;
}

// One pixel of the logo, its canvas sample at p.
Color logoPixel(pt p, double s) {
  double tile = coverage(sdRoundRect(p.x, p.y), s);
  if (tile <= 0) return Color{};

  Color c = lerp(TileTop, TileBottom, std::clamp((p.y - 3) / 94, 0.0, 1.0));

  // The strokes stop under the rings rather than showing through their holes.
  double strokes = std::min(distPoly(p, upperStroke()), distPoly(p, lowerStroke()));
  double strokeCover = coverage(strokes - StrokeHalfWidth, s);
  double endCover = std::max(coverage(dist(p, UpperEnd) - RingOuter, s), coverage(dist(p, LowerEnd) - RingOuter, s));
  c = over(c, White, strokeCover * (1 - endCover));

  c = over(c, White, coverage(dist(p, StartDot) - DotRadius, s));

  double upper = dist(p, UpperEnd);
  c = over(c, Amber, coverage(upper - RingOuter, s) - coverage(upper - RingInner, s));
  double lower = dist(p, LowerEnd);
  c = over(c, White, coverage(lower - RingOuter, s) - coverage(lower - RingInner, s));

  c.a = cut(255 * tile + 0.5);
  return c;
}

}  // namespace

Color Image::At(int col, int row) const {
  size_t at = (static_cast<size_t>(row) * static_cast<size_t>(size) + static_cast<size_t>(col)) * 4;
  return Color{rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

std::array<pt, 97> curve(pt p0, pt p1, pt p2, pt p3) {
  std::array<pt, 97> out;
  for (int k = 0; k <= 96; k++) {
    double t = k / 96.0;
    double u = 1 - t;
    double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
    out[static_cast<size_t>(k)] =
        pt{w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y};
  }
  return out;
}

double distSeg(pt p, pt a, pt b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double len2 = dx * dx + dy * dy;
  if (len2 == 0) return dist(p, a);
  double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0);
  return dist(p, pt{a.x + t * dx, a.y + t * dy});
}

double distPoly(pt p, std::span<const pt> points) {
  double best = std::numeric_limits<double>::infinity();
  for (size_t k = 1; k < points.size(); k++) best = std::min(best, distSeg(p, points[k - 1], points[k]));
  return best;
}

double sdRoundRect(double x, double y) {
  double qx = std::abs(x - 50) - 24;
  double qy = std::abs(y - 50) - 24;
  double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - 23;
}

Color lerp(Color a, Color b, double t) {
  auto mix = [t](uint8_t from, uint8_t to) { return cut(from + (static_cast<double>(to) - from) * t + 0.5); };
  return Color{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), 255};
}

Color over(Color under, Color paint, double x) {
  if (x <= 0) return under;
  if (x >= 1) return Color{paint.r, paint.g, paint.b, under.a};
  auto mix = [x](uint8_t below, uint8_t above) { return cut(above * x + below * (1 - x) + 0.5); };
  return Color{mix(under.r, paint.r), mix(under.g, paint.g), mix(under.b, paint.b), under.a};
}

Image Render(int size) {
  Image img;
  if (size <= 0) return img;
  img.size = size;
  img.rgba.assign(static_cast<size_t>(size) * static_cast<size_t>(size) * 4, 0);
  double s = size / 100.0;
  for (int row = 0; row < size; row++) {
    for (int col = 0; col < size; col++) put(img, col, row, logoPixel(pt{(col + 0.5) / s, (row + 0.5) / s}, s));
  }
  return img;
}

Image RenderOff(int size) {
  Image img = Render(size);
  for (size_t at = 0; at < img.rgba.size(); at += 4) {
    uint8_t grey = cut((0.299 * img.rgba[at] + 0.587 * img.rgba[at + 1] + 0.114 * img.rgba[at + 2]) * 0.45 + 90);
    img.rgba[at] = img.rgba[at + 1] = img.rgba[at + 2] = grey;
  }
  return img;
}

}  // namespace lc::brand
