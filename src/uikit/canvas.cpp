#include "uikit/canvas.h"

// The rasteriser's coverage rule. A shape is a set of closed polygons in device pixels. Each edge
// adds, to the cells of the rows it crosses, the signed area it leaves to its right within that row
// (the exact trapezoid areas, positive for edges going down, negative going up); a running sum
// along a row then gives, at every pixel, the signed area of the shape inside that pixel. The
// coverage is the absolute value, capped at 1. So a pixel half covered by an edge gets one half,
// shapes drawn with the same winding join without a seam (their sum caps at 1), and a polygon
// drawn inside another with the opposite winding cuts a hole (the ring of a border or focus ring).
// Each row only sums from the first cell an edge touched; between touched cells, and past the last,
// the sum is constant, so those stretches are runs of one coverage (the inside of a box is filled
// as a run, with a plain store when the colour is opaque).
// Colours are composited source-over on premultiplied pixels.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/error.h"

namespace lc::uikit {

namespace {

constexpr float Tolerance = 0.2f;  // px: the largest gap between a curve and its flattened form

uint32_t premultiply(Color c) {
  uint32_t a = c.a;
  uint32_t r = (c.r * a + 127) / 255, g = (c.g * a + 127) / 255, b = (c.b * a + 127) / 255;
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Every channel of a premultiplied pixel multiplied by k/255.
inline uint32_t scalePixel(uint32_t p, uint32_t k) {
  uint32_t rb = (p & 0x00FF00FFu) * k + 0x00800080u;
  uint32_t ag = ((p >> 8) & 0x00FF00FFu) * k + 0x00800080u;
  rb = ((rb + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
  ag = (ag + ((ag >> 8) & 0x00FF00FFu)) & 0xFF00FF00u;
  return rb | ag;
}

// Source over destination, both premultiplied.
inline uint32_t over(uint32_t dst, uint32_t src) { return src + scalePixel(dst, 255 - (src >> 24)); }

inline int toCoverage(float v) {
  v = std::fabs(v);
  return v >= 1.0f ? 255 : int(v * 255.0f + 0.5f);
}

// The number of segments that keep an arc of radius r (px) over the angle within Tolerance.
int arcSegments(float r, float angle) {
  if (r <= Tolerance) return 4;
  float step = 2.0f * std::acos(std::max(-1.0f, 1.0f - Tolerance / r));
  return std::clamp(int(std::ceil(std::fabs(angle) / step)), 2, 512);
}

using IRect = PixelRect;

// The area accumulation: adds the line from a to b (local pixel coordinates, x within [0, w]) to
// the buffer of rows of stride w + 2, widening each row's touched range.
void accumulateLine(float* acc, int stride, int h, int* rowMin, int* rowMax, Point a, Point b) {
  if (a.y == b.y) return;
  float dir = 1.0f;
  if (a.y > b.y) {
    std::swap(a, b);
    dir = -1.0f;
  }
  float dxdy = (b.x - a.x) / (b.y - a.y);
  float x = a.x;
  if (a.y < 0) x -= a.y * dxdy;
  int yStart = std::max(0, int(a.y));
  int yEnd = std::min(h, int(std::ceil(b.y)));
  for (int y = yStart; y < yEnd; ++y) {
    float* row = acc + size_t(y) * size_t(stride);
    float dy = std::min(float(y + 1), b.y) - std::max(float(y), a.y);
    float xnext = x + dxdy * dy;
    float d = dy * dir;
    float x0 = std::min(x, xnext), x1 = std::max(x, xnext);
    // Keep within the row: rounding can put an end a hair outside [0, w].
    x0 = std::clamp(x0, 0.0f, float(stride - 2));
    x1 = std::clamp(x1, 0.0f, float(stride - 2));
    float x0floor = std::floor(x0);
    int x0i = int(x0floor);
    float x1ceil = std::ceil(x1);
    int x1i = int(x1ceil);
    if (x1i <= x0i + 1) {
      float xmf = 0.5f * (x0 + x1) - x0floor;
      row[x0i] += d - d * xmf;
      row[x0i + 1] += d * xmf;
      rowMin[y] = std::min(rowMin[y], x0i);
      rowMax[y] = std::max(rowMax[y], x0i + 1);
    } else {
      float s = 1.0f / (x1 - x0);
      float x0f = x0 - x0floor;
      float a0 = 0.5f * s * (1.0f - x0f) * (1.0f - x0f);
      float x1f = x1 - x1ceil + 1.0f;
      float am = 0.5f * s * x1f * x1f;
      row[x0i] += d * a0;
      if (x1i == x0i + 2) {
        row[x0i + 1] += d * (1.0f - a0 - am);
      } else {
        float a1 = s * (1.5f - x0f);
        row[x0i + 1] += d * (a1 - a0);
        for (int xi = x0i + 2; xi < x1i - 1; ++xi) row[xi] += d * s;
        float a2 = a1 + float(x1i - x0i - 3) * s;
        row[x1i - 1] += d * (1.0f - a2 - am);
      }
      row[x1i] += d * am;
      rowMin[y] = std::min(rowMin[y], x0i);
      rowMax[y] = std::max(rowMax[y], x1i);
    }
    x = xnext;
  }
}

// Adds the edge a-b after clipping it to the columns [0, w]: the parts left or right of the bounds
// are moved onto the boundary, which keeps the area they leave inside.
void addEdge(float* acc, int stride, int h, int* rowMin, int* rowMax, Point a, Point b, float w) {
  if (a.y == b.y) return;
  if ((a.y < 0 && b.y < 0) || (a.y >= float(h) && b.y >= float(h))) return;
  Point pts[4] = {a};
  int n = 1;
  // Split at x = 0 and x = w, in the order met going from a to b.
  float ts[2];
  int nt = 0;
  for (float edge : {0.0f, w}) {
    if ((a.x < edge && b.x > edge) || (a.x > edge && b.x < edge)) ts[nt++] = (edge - a.x) / (b.x - a.x);
  }
  if (nt == 2 && ts[0] > ts[1]) std::swap(ts[0], ts[1]);
  for (int i = 0; i < nt; ++i) pts[n++] = {a.x + (b.x - a.x) * ts[i], a.y + (b.y - a.y) * ts[i]};
  pts[n++] = b;
  for (int i = 0; i + 1 < n; ++i) {
    Point p = pts[i], q = pts[i + 1];
    p.x = std::clamp(p.x, 0.0f, w);
    q.x = std::clamp(q.x, 0.0f, w);
    accumulateLine(acc, stride, h, rowMin, rowMax, p, q);
  }
}

}  // namespace

Color Mix(Color a, Color b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  auto m = [t](uint8_t x, uint8_t y) { return uint8_t(std::lround(float(x) + (float(y) - float(x)) * t)); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), m(a.a, b.a)};
}

Rect Rect::Inset(float left, float top, float right, float bottom) const {
  return {x + left, y + top, std::max(0.0f, w - left - right), std::max(0.0f, h - top - bottom)};
}

Rect Rect::Intersect(const Rect& o) const {
  float nx = std::max(x, o.x), ny = std::max(y, o.y);
  float nr = std::min(Right(), o.Right()), nb = std::min(Bottom(), o.Bottom());
  return {nx, ny, std::max(0.0f, nr - nx), std::max(0.0f, nb - ny)};
}

Radii Radii::Grow(float d) const {
  return {std::max(0.0f, tl + d), std::max(0.0f, tr + d), std::max(0.0f, br + d), std::max(0.0f, bl + d)};
}

Color Image::ColorAt(int x, int y) const {
  uint32_t p = At(x, y);
  uint32_t a = p >> 24;
  if (a == 0) return {0, 0, 0, 0};
  auto un = [a](uint32_t v) { return uint8_t(std::min<uint32_t>(255, (v * 255 + a / 2) / a)); };
  return {un((p >> 16) & 255), un((p >> 8) & 255), un(p & 255), uint8_t(a)};
}

Image Image::FromRgba(int w, int h, std::span<const uint8_t> rgba) {
  Image img(w, h);
  LC_ASSERT(rgba.size() >= img.pixels.size() * 4);
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    const uint8_t* p = &rgba[i * 4];
    img.pixels[i] = premultiply({p[0], p[1], p[2], p[3]});
  }
  return img;
}

std::vector<uint8_t> Image::ToRgba() const {
  std::vector<uint8_t> out(pixels.size() * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Color c = ColorAt(x, y);
      uint8_t* o = &out[(size_t(y) * size_t(width) + size_t(x)) * 4];
      o[0] = c.r, o[1] = c.g, o[2] = c.b, o[3] = c.a;
    }
  }
  return out;
}

// --- Path ---

Path::Sub& Path::current() {
  if (subs_.empty() || subs_.back().closed) subs_.push_back({});
  return subs_.back();
}

Path& Path::MoveTo(Point p) {
  subs_.push_back({});
  subs_.back().points.push_back(p);
  return *this;
}

Path& Path::LineTo(Point p) {
  current().points.push_back(p);
  return *this;
}

Path& Path::QuadTo(Point c, Point p) {
  Sub& s = current();
  Point a = s.points.empty() ? c : s.points.back();
  // Segments in proportion to the square root of the control point's deviation (in dp; the flat
  // form stays within a fraction of a pixel up to scale 4).
  float dx = a.x - 2 * c.x + p.x, dy = a.y - 2 * c.y + p.y;
  int n = std::clamp(int(std::ceil(std::sqrt(std::sqrt(dx * dx + dy * dy) * 4.0f))), 1, 64);
  for (int i = 1; i <= n; ++i) {
    float t = float(i) / float(n), u = 1 - t;
    s.points.push_back({u * u * a.x + 2 * u * t * c.x + t * t * p.x, u * u * a.y + 2 * u * t * c.y + t * t * p.y});
  }
  return *this;
}

Path& Path::CubicTo(Point c1, Point c2, Point p) {
  Sub& s = current();
  Point a = s.points.empty() ? c1 : s.points.back();
  float dx = std::max(std::fabs(a.x - 2 * c1.x + c2.x), std::fabs(c1.x - 2 * c2.x + p.x));
  float dy = std::max(std::fabs(a.y - 2 * c1.y + c2.y), std::fabs(c1.y - 2 * c2.y + p.y));
  int n = std::clamp(int(std::ceil(std::sqrt(std::sqrt(dx * dx + dy * dy) * 6.0f))), 1, 96);
  for (int i = 1; i <= n; ++i) {
    float t = float(i) / float(n), u = 1 - t;
    float b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    s.points.push_back({b0 * a.x + b1 * c1.x + b2 * c2.x + b3 * p.x, b0 * a.y + b1 * c1.y + b2 * c2.y + b3 * p.y});
  }
  return *this;
}

Path& Path::Arc(Point centre, float r, float a0, float a1) {
  Sub& s = current();
  // Flattened for scale 4 so the same path serves every monitor.
  int n = arcSegments(r * 4.0f, a1 - a0);
  for (int i = 0; i <= n; ++i) {
    float a = a0 + (a1 - a0) * float(i) / float(n);
    s.points.push_back({centre.x + r * std::cos(a), centre.y + r * std::sin(a)});
  }
  return *this;
}

Path& Path::Close() {
  if (!subs_.empty()) subs_.back().closed = true;
  return *this;
}

Path& Path::RoundRect(const Rect& r, const Radii& radii) {
  float limit = std::min(r.w, r.h) / 2;
  float tl = std::min(radii.tl, limit), tr = std::min(radii.tr, limit);
  float br = std::min(radii.br, limit), bl = std::min(radii.bl, limit);
  constexpr float Pi = std::numbers::pi_v<float>;
  subs_.push_back({});
  auto corner = [&](float cx, float cy, float rad, float a0) {
    if (rad > 0) {
      Arc({cx, cy}, rad, a0, a0 + Pi / 2);
    } else {
      subs_.back().points.push_back({cx, cy});
    }
  };
  corner(r.Right() - tr, r.y + tr, tr, -Pi / 2);
  corner(r.Right() - br, r.Bottom() - br, br, 0);
  corner(r.x + bl, r.Bottom() - bl, bl, Pi / 2);
  corner(r.x + tl, r.y + tl, tl, Pi);
  return Close();
}

// --- Canvas ---

struct Canvas::Clip {
  IRect bounds;               // device pixels
  std::vector<uint8_t> mask;  // coverage over bounds, row by row; empty when the whole bounds is in
  Rect dp;                    // the clip rectangle in dp, in the coordinates it was given in
  Point offset;               // the offset in force when it was pushed
};

struct Canvas::Layer {
  Image* below = nullptr;  // the image to composite into; null when the group only moves
  Image image;
  float opacity = 1;
  Point offsetBefore;
  IRect dirty{1 << 30, 1 << 30, -(1 << 30), -(1 << 30)};
};

namespace {

// Calls span(y, x, coverage 0..255) for each pixel with an edge in it and run(y, x0, x1, coverage)
// for the runs of one coverage, over the shape accumulated in acc, clearing acc as it goes.
template <class Span, class Run>
void sweep(float* acc, int stride, const IRect& box, int* rowMin, int* rowMax, Span&& span, Run&& run) {
  int w = box.x1 - box.x0;
  for (int y = 0; y < box.y1 - box.y0; ++y) {
    if (rowMax[y] < 0) continue;
    float* row = acc + size_t(y) * size_t(stride);
    float sum = 0;
    int last = std::min(rowMax[y], w - 1);
    int x = rowMin[y];
    while (x <= last) {
      sum += row[x];
      row[x] = 0;
      int c = toCoverage(sum);
      // Cells no edge touched keep the coverage: hand the stretch over as one run.
      int next = x + 1;
      while (next + 4 <= last + 1) {  // four empty cells at a time: the insides of shapes are wide
        uint64_t a, b;
        std::memcpy(&a, row + next, 8);
        std::memcpy(&b, row + next + 2, 8);
        if (a | b) break;
        next += 4;
      }
      while (next <= last && row[next] == 0.0f) ++next;
      if (c) {
        if (next - x > 1) {
          run(box.y0 + y, box.x0 + x, box.x0 + next, c);
        } else {
          span(box.y0 + y, box.x0 + x, c);
        }
      }
      x = next;
    }
    for (int i = last + 1; i <= rowMax[y] && i < stride; ++i) row[i] = 0;
    int c = toCoverage(sum);
    if (c && x < w) run(box.y0 + y, box.x0 + x, box.x1, c);
  }
}

}  // namespace

// Widens the dirty bounds of the innermost group that draws apart.
void Canvas::markDirty(const PixelRect& b) {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (!(*it)->below) continue;
    IRect& d = (*it)->dirty;
    d = {std::min(d.x0, b.x0), std::min(d.y0, b.y0), std::max(d.x1, b.x1), std::max(d.y1, b.y1)};
    return;
  }
}

Canvas::Canvas(Image& target, float scale) : target_(&target), scale_(scale) {
  clips_.push_back({IRect{0, 0, target.width, target.height},
                    {},
                    {0, 0, float(target.width) / scale, float(target.height) / scale},
                    {}});
}

Canvas::~Canvas() = default;

void Canvas::Clear(Color c) { std::fill(target_->pixels.begin(), target_->pixels.end(), premultiply(c)); }

Rect Canvas::ClipBounds() const {
  const Clip& c = clips_.back();
  return {c.dp.x + c.offset.x - offset_.x, c.dp.y + c.offset.y - offset_.y, c.dp.w, c.dp.h};
}

void Canvas::fillSubpaths(const std::vector<std::vector<Point>>& polys, Color c) {
  if (c.a == 0) return;
  fillSubpaths(polys, Source{premultiply(c)});
}

void Canvas::fillSubpaths(const std::vector<std::vector<Point>>& polys, const Source& source) {
  const Clip& clip = clips_.back();
  float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
  for (const auto& poly : polys) {
    for (Point p : poly) {
      minX = std::min(minX, p.x), minY = std::min(minY, p.y);
      maxX = std::max(maxX, p.x), maxY = std::max(maxY, p.y);
    }
  }
  if (minX > maxX) return;
  IRect box{int(std::floor(minX)), int(std::floor(minY)), int(std::ceil(maxX)) + 1, int(std::ceil(maxY)) + 1};
  box = box.Intersect(clip.bounds);
  if (box.Empty()) return;
  int w = box.x1 - box.x0, h = box.y1 - box.y0, stride = w + 2;
  if (acc_.size() < size_t(stride) * size_t(h)) acc_.assign(size_t(stride) * size_t(h), 0.0f);
  std::vector<int> rowMin(size_t(h), stride), rowMax(size_t(h), -1);
  for (const auto& poly : polys) {
    for (size_t i = 0; i < poly.size(); ++i) {
      Point a = poly[i], b = poly[(i + 1) % poly.size()];
      addEdge(acc_.data(), stride, h, rowMin.data(), rowMax.data(), {a.x - float(box.x0), a.y - float(box.y0)},
              {b.x - float(box.x0), b.y - float(box.y0)}, float(w));
    }
  }
  markDirty(box);
  const uint32_t src = source.solid;
  const uint32_t* ramp = source.ramp;
  auto shade = [&](int y, int x) -> uint32_t {
    if (!ramp) return src;
    float t = (float(x) + 0.5f) * source.dx + (float(y) + 0.5f) * source.dy + source.t0;
    return ramp[t <= 0 ? 0 : t >= 1 ? 255 : int(t * 255.0f + 0.5f)];
  };
  uint32_t* px = target_->pixels.data();
  size_t tw = size_t(target_->width);
  const uint8_t* mask = clip.mask.empty() ? nullptr : clip.mask.data();
  int mw = clip.bounds.x1 - clip.bounds.x0;
  auto maskAt = [&](int y, int x) -> uint32_t {
    return mask[size_t(y - clip.bounds.y0) * size_t(mw) + size_t(x - clip.bounds.x0)];
  };
  auto span = [&](int y, int x, int cov) {
    uint32_t k = uint32_t(cov);
    if (mask) k = (k * maskAt(y, x) + 127) / 255;
    uint32_t& d = px[size_t(y) * tw + size_t(x)];
    d = over(d, scalePixel(shade(y, x), k));
  };
  auto run = [&](int y, int x0, int x1, int cov) {
    uint32_t* row = px + size_t(y) * tw;
    if (mask || ramp) {
      for (int x = x0; x < x1; ++x) span(y, x, cov);
      return;
    }
    uint32_t s = cov == 255 ? src : scalePixel(src, uint32_t(cov));
    if ((s >> 24) == 255) {
      std::fill(row + x0, row + x1, s);
      return;
    }
    uint32_t inv = 255 - (s >> 24);
    for (int x = x0; x < x1; ++x) row[x] = s + scalePixel(row[x], inv);
  };
  sweep(acc_.data(), stride, box, rowMin.data(), rowMax.data(), span, run);
}

namespace {

std::vector<Point> devicePoints(const std::vector<Point>& pts, Point offset, float scale) {
  std::vector<Point> out;
  out.reserve(pts.size());
  for (Point p : pts) out.push_back({(p.x + offset.x) * scale, (p.y + offset.y) * scale});
  return out;
}

std::vector<Point> circlePoly(Point c, float r) {
  constexpr float Pi = std::numbers::pi_v<float>;
  int n = arcSegments(r, 2 * Pi);
  n = std::max(n, 6);
  // The polygon's corners sit a little outside the circle so that its area is the circle's:
  // inscribed, a small circle would lose a visible share of its coverage.
  float rr = r * std::sqrt(2 * Pi / (float(n) * std::sin(2 * Pi / float(n))));
  std::vector<Point> out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    float a = 2 * Pi * float(i) / float(n);
    out.push_back({c.x + rr * std::cos(a), c.y + rr * std::sin(a)});
  }
  return out;
}

}  // namespace

void Canvas::FillRect(const Rect& r, Color c, const Radii& radii) {
  if (r.w <= 0 || r.h <= 0) return;
  Path p;
  p.RoundRect(r, radii);
  FillPath(p, c);
}

void Canvas::StrokeRect(const Rect& r, Color c, float width, const Radii& radii) {
  if (r.w <= 0 || r.h <= 0) return;
  std::vector<std::vector<Point>> polys;
  Path outer;
  outer.RoundRect(r, radii);
  polys.push_back(devicePoints(outer.Subpaths()[0].points, offset_, scale_));
  Rect in = r.Inset(width);
  if (in.w > 0 && in.h > 0) {
    Path inner;
    inner.RoundRect(in, radii.Grow(-width));
    std::vector<Point> pts = devicePoints(inner.Subpaths()[0].points, offset_, scale_);
    std::reverse(pts.begin(), pts.end());  // the opposite winding cuts the hole
    polys.push_back(std::move(pts));
  }
  fillSubpaths(polys, c);
}

void Canvas::FillCircle(Point centre, float radius, Color c) {
  if (radius <= 0) return;
  fillSubpaths({circlePoly({(centre.x + offset_.x) * scale_, (centre.y + offset_.y) * scale_}, radius * scale_)}, c);
}

std::vector<std::vector<Point>> Canvas::devicePolys(const Path& p) const {
  std::vector<std::vector<Point>> polys;
  for (const Path::Sub& s : p.Subpaths()) {
    if (s.points.size() >= 3) polys.push_back(devicePoints(s.points, offset_, scale_));
  }
  return polys;
}

void Canvas::FillPath(const Path& p, Color c) { fillSubpaths(devicePolys(p), c); }

void Canvas::FillPath(const Path& p, const LinearGradient& g) {
  if (g.stops.empty()) return;
  // The ramp: 256 premultiplied colours from t = 0 to t = 1.
  uint32_t ramp[256];
  size_t k = 0;
  for (int i = 0; i < 256; ++i) {
    float t = float(i) / 255.0f;
    while (k + 1 < g.stops.size() && g.stops[k + 1].at <= t) ++k;
    const LinearGradient::Stop& a = g.stops[k];
    if (k + 1 >= g.stops.size() || t <= a.at) {
      ramp[i] = premultiply(a.color);
      continue;
    }
    const LinearGradient::Stop& b = g.stops[k + 1];
    float f = (t - a.at) / std::max(1e-6f, b.at - a.at);
    uint32_t pa = premultiply(a.color), pb = premultiply(b.color);
    auto wa = uint32_t(std::lround((1 - f) * 255)), wb = 255 - wa;
    ramp[i] = scalePixel(pa, wa) + scalePixel(pb, wb);
  }
  // The position along the gradient as a linear function of device pixel coordinates.
  Point a{(g.from.x + offset_.x) * scale_, (g.from.y + offset_.y) * scale_};
  Point b{(g.to.x + offset_.x) * scale_, (g.to.y + offset_.y) * scale_};
  float vx = b.x - a.x, vy = b.y - a.y, len2 = vx * vx + vy * vy;
  Source src;
  src.ramp = ramp;
  if (len2 > 1e-9f) {
    src.dx = vx / len2, src.dy = vy / len2;
    src.t0 = -(a.x * src.dx + a.y * src.dy);
  }
  fillSubpaths(devicePolys(p), src);
}

void Canvas::FillRect(const Rect& r, const LinearGradient& g, const Radii& radii) {
  if (r.w <= 0 || r.h <= 0) return;
  Path p;
  p.RoundRect(r, radii);
  FillPath(p, g);
}

void Canvas::strokePolys(const Path& p, float width, Cap cap, std::vector<std::vector<Point>>& out) const {
  float hw = width * scale_ / 2;
  for (const Path::Sub& s : p.Subpaths()) {
    std::vector<Point> pts = devicePoints(s.points, offset_, scale_);
    if (s.closed && pts.size() > 1) pts.push_back(pts.front());
    if (pts.size() < 2) continue;
    for (size_t i = 0; i + 1 < pts.size(); ++i) {
      Point a = pts[i], b = pts[i + 1];
      float dx = b.x - a.x, dy = b.y - a.y, len = std::sqrt(dx * dx + dy * dy);
      if (len < 1e-6f) continue;
      float nx = -dy / len * hw, ny = dx / len * hw;
      // Wound like the filled shapes so the pieces join without seams.
      out.push_back({{a.x - nx, a.y - ny}, {b.x - nx, b.y - ny}, {b.x + nx, b.y + ny}, {a.x + nx, a.y + ny}});
    }
    // Round joins between segments, and round caps when asked for.
    size_t first = (s.closed || cap == Cap::Round) ? 0 : 1;
    size_t last = (s.closed || cap == Cap::Round) ? pts.size() : pts.size() - 1;
    for (size_t i = first; i < last; ++i) out.push_back(circlePoly(pts[i], hw));
  }
}

void Canvas::StrokePath(const Path& p, Color c, float width, Cap cap) {
  std::vector<std::vector<Point>> polys;
  strokePolys(p, width, cap, polys);
  fillSubpaths(polys, c);
}

void Canvas::DrawImage(const Image& img, const Rect& dst) {
  if (img.width <= 0 || img.height <= 0 || dst.w <= 0 || dst.h <= 0) return;
  float fit = std::min(dst.w / float(img.width), dst.h / float(img.height));
  float w = float(img.width) * fit, h = float(img.height) * fit;
  float x0 = (dst.x + (dst.w - w) / 2 + offset_.x) * scale_, y0 = (dst.y + (dst.h - h) / 2 + offset_.y) * scale_;
  float s = fit * scale_;  // device pixels per image pixel
  const Clip& clip = clips_.back();
  IRect box{int(std::floor(x0)), int(std::floor(y0)), int(std::ceil(x0 + w * scale_)), int(std::ceil(y0 + h * scale_))};
  box = box.Intersect(clip.bounds);
  if (box.Empty()) return;
  markDirty(box);
  int mw = clip.bounds.x1 - clip.bounds.x0;
  for (int y = box.y0; y < box.y1; ++y) {
    float sy = std::clamp((float(y) + 0.5f - y0) / s - 0.5f, 0.0f, float(img.height - 1));
    int iy = int(sy);
    int iy1 = std::min(iy + 1, img.height - 1);
    uint32_t fy = uint32_t((sy - float(iy)) * 255.0f + 0.5f);
    for (int x = box.x0; x < box.x1; ++x) {
      float sx = std::clamp((float(x) + 0.5f - x0) / s - 0.5f, 0.0f, float(img.width - 1));
      int ix = int(sx);
      int ix1 = std::min(ix + 1, img.width - 1);
      uint32_t fx = uint32_t((sx - float(ix)) * 255.0f + 0.5f);
      uint32_t top = scalePixel(img.At(ix, iy), 255 - fx) + scalePixel(img.At(ix1, iy), fx);
      uint32_t bottom = scalePixel(img.At(ix, iy1), 255 - fx) + scalePixel(img.At(ix1, iy1), fx);
      uint32_t src = scalePixel(top, 255 - fy) + scalePixel(bottom, fy);
      if (!clip.mask.empty()) {
        src = scalePixel(src, clip.mask[size_t(y - clip.bounds.y0) * size_t(mw) + size_t(x - clip.bounds.x0)]);
      }
      uint32_t& d = target_->pixels[size_t(y) * size_t(target_->width) + size_t(x)];
      d = over(d, src);
    }
  }
}

void Canvas::FillMask(int x, int y, int w, int h, const uint8_t* alpha, int stride, Color c) {
  const Clip& clip = clips_.back();
  IRect box = IRect{x, y, x + w, y + h}.Intersect(clip.bounds);
  if (box.Empty() || c.a == 0) return;
  markDirty(box);
  uint32_t src = premultiply(c);
  int mw = clip.bounds.x1 - clip.bounds.x0;
  for (int py = box.y0; py < box.y1; ++py) {
    const uint8_t* a = alpha + size_t(py - y) * size_t(stride) - size_t(x);
    uint32_t* row = target_->pixels.data() + size_t(py) * size_t(target_->width);
    for (int px = box.x0; px < box.x1; ++px) {
      uint32_t k = a[px];
      if (k == 0) continue;
      if (!clip.mask.empty()) {
        k = (k * clip.mask[size_t(py - clip.bounds.y0) * size_t(mw) + size_t(px - clip.bounds.x0)] + 127) / 255;
      }
      row[px] = over(row[px], scalePixel(src, k));
    }
  }
}

void Canvas::PushClip(const Rect& r, const Radii& radii) {
  const Clip& parent = clips_.back();
  Clip clip;
  clip.dp = r;
  clip.offset = offset_;
  float x0 = (r.x + offset_.x) * scale_, y0 = (r.y + offset_.y) * scale_;
  float x1 = (r.Right() + offset_.x) * scale_, y1 = (r.Bottom() + offset_.y) * scale_;
  clip.bounds =
      IRect{int(std::floor(x0)), int(std::floor(y0)), int(std::ceil(x1)), int(std::ceil(y1))}.Intersect(parent.bounds);
  if (clip.bounds.Empty()) clip.bounds = {0, 0, 0, 0};
  bool aligned = radii.tl == 0 && radii.tr == 0 && radii.br == 0 && radii.bl == 0 && x0 == std::floor(x0) &&
                 y0 == std::floor(y0) && x1 == std::floor(x1) && y1 == std::floor(y1);
  if ((!aligned || !parent.mask.empty()) && !clip.bounds.Empty()) {
    // Rasterise the rounded rectangle into the mask, then take the parent's mask into it.
    int mw = clip.bounds.x1 - clip.bounds.x0, mh = clip.bounds.y1 - clip.bounds.y0;
    clip.mask.assign(size_t(mw) * size_t(mh), 0);
    Path p;
    p.RoundRect(r, radii);
    std::vector<Point> pts = devicePoints(p.Subpaths()[0].points, offset_, scale_);
    int stride = mw + 2;
    if (acc_.size() < size_t(stride) * size_t(mh)) acc_.assign(size_t(stride) * size_t(mh), 0.0f);
    std::vector<int> rowMin(size_t(mh), stride), rowMax(size_t(mh), -1);
    for (size_t i = 0; i < pts.size(); ++i) {
      Point a = pts[i], b = pts[(i + 1) % pts.size()];
      addEdge(acc_.data(), stride, mh, rowMin.data(), rowMax.data(),
              {a.x - float(clip.bounds.x0), a.y - float(clip.bounds.y0)},
              {b.x - float(clip.bounds.x0), b.y - float(clip.bounds.y0)}, float(mw));
    }
    uint8_t* m = clip.mask.data();
    const IRect& cb = clip.bounds;
    sweep(
        acc_.data(), stride, cb, rowMin.data(), rowMax.data(),
        [&](int y, int x, int cov) { m[size_t(y - cb.y0) * size_t(mw) + size_t(x - cb.x0)] = uint8_t(cov); },
        [&](int y, int xa, int xb, int cov) {
          std::fill(m + size_t(y - cb.y0) * size_t(mw) + size_t(xa - cb.x0),
                    m + size_t(y - cb.y0) * size_t(mw) + size_t(xb - cb.x0), uint8_t(cov));
        });
    if (!parent.mask.empty()) {
      int pw = parent.bounds.x1 - parent.bounds.x0;
      for (int y = cb.y0; y < cb.y1; ++y) {
        for (int x = cb.x0; x < cb.x1; ++x) {
          uint8_t& v = m[size_t(y - cb.y0) * size_t(mw) + size_t(x - cb.x0)];
          uint32_t pm = parent.mask[size_t(y - parent.bounds.y0) * size_t(pw) + size_t(x - parent.bounds.x0)];
          v = uint8_t((uint32_t(v) * pm + 127) / 255);
        }
      }
    }
  }
  clips_.push_back(std::move(clip));
}

void Canvas::PopClip() {
  LC_ASSERT(clips_.size() > 1);
  clips_.pop_back();
}

void Canvas::PushGroup(float opacity, Point offset) {
  Layer layer;
  layer.offsetBefore = offset_;
  layer.opacity = std::clamp(opacity, 0.0f, 1.0f);
  offset_ = {offset_.x + offset.x, offset_.y + offset.y};
  if (layer.opacity < 0.999f) {
    layer.below = target_;
    layer.image = Image(target_->width, target_->height);
  }
  layers_.push_back(std::make_unique<Layer>(std::move(layer)));
  if (layers_.back()->below) target_ = &layers_.back()->image;
}

void Canvas::PopGroup() {
  LC_ASSERT(!layers_.empty());
  Layer layer = std::move(*layers_.back());
  layers_.pop_back();
  offset_ = layer.offsetBefore;
  if (!layer.below) {
    // Nothing was drawn apart: the parent layer's dirty bounds already hold what was drawn.
    return;
  }
  target_ = layer.below;
  IRect d = layer.dirty.Intersect({0, 0, target_->width, target_->height});
  if (d.Empty()) return;
  markDirty(d);
  uint32_t k = uint32_t(layer.opacity * 255.0f + 0.5f);
  for (int y = d.y0; y < d.y1; ++y) {
    const uint32_t* src = layer.image.pixels.data() + size_t(y) * size_t(target_->width);
    uint32_t* dst = target_->pixels.data() + size_t(y) * size_t(target_->width);
    for (int x = d.x0; x < d.x1; ++x) {
      if (src[x]) dst[x] = over(dst[x], scalePixel(src[x], k));
    }
  }
}

}  // namespace lc::uikit
