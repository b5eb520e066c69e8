#pragma once
// The drawing surface: an image of premultiplied pixels and a canvas that fills shapes into it with
// anti-aliasing, clips to rounded rectangles and draws groups with an opacity and an offset.
// Coordinates given to the canvas are in dp; the canvas multiplies them by its scale.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lc::uikit {

// A colour with straight (not premultiplied) alpha.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

// 0xRRGGBB, fully opaque.
[[nodiscard]] constexpr Color Rgb(uint32_t hex) { return {uint8_t(hex >> 16), uint8_t(hex >> 8), uint8_t(hex), 255}; }
[[nodiscard]] constexpr Color WithAlpha(Color c, int alpha) {
  c.a = uint8_t(alpha < 0 ? 0 : alpha > 255 ? 255 : alpha);
  return c;
}
// a moved the fraction t (0..1) of the way towards b, every channel.
[[nodiscard]] Color Mix(Color a, Color b, float t);

struct Point {
  float x = 0, y = 0;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  [[nodiscard]] float Right() const { return x + w; }
  [[nodiscard]] float Bottom() const { return y + h; }
  [[nodiscard]] bool Contains(Point p) const { return p.x >= x && p.x < x + w && p.y >= y && p.y < y + h; }
  // This rectangle shrunk by the given amounts (never below zero size).
  [[nodiscard]] Rect Inset(float left, float top, float right, float bottom) const;
  [[nodiscard]] Rect Inset(float all) const { return Inset(all, all, all, all); }
  [[nodiscard]] Rect Intersect(const Rect& o) const;
};

// Bounds in device pixels, half-open.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  [[nodiscard]] bool Empty() const { return x1 <= x0 || y1 <= y0; }
  [[nodiscard]] PixelRect Intersect(const PixelRect& o) const {
    return {x0 > o.x0 ? x0 : o.x0, y0 > o.y0 ? y0 : o.y0, x1 < o.x1 ? x1 : o.x1, y1 < o.y1 ? y1 : o.y1};
  }
};

// Corner radii, clockwise from the top left.
struct Radii {
  float tl = 0, tr = 0, br = 0, bl = 0;
  static Radii All(float r) { return {r, r, r, r}; }
  [[nodiscard]] Radii Grow(float d) const;
};

// An image of premultiplied pixels, each 0xAARRGGBB in one 32-bit word (in memory on a
// little-endian machine: blue, green, red, alpha), the layout of a Windows DIB and of an X11
// 24/32-bit TrueColor image.
struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;

  Image() = default;
  Image(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h), 0) {}
  [[nodiscard]] uint32_t At(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  // The pixel at x, y as straight-alpha colour.
  [[nodiscard]] Color ColorAt(int x, int y) const;
  // An image from straight-alpha RGBA bytes (4 per pixel, row by row).
  [[nodiscard]] static Image FromRgba(int w, int h, std::span<const uint8_t> rgba);
  // The pixels as straight-alpha RGBA bytes.
  [[nodiscard]] std::vector<uint8_t> ToRgba() const;
};

// A path of lines and curves in dp. Curves are flattened when they are added.
class Path {
 public:
  Path& MoveTo(Point p);
  Path& LineTo(Point p);
  Path& QuadTo(Point c, Point p);
  Path& CubicTo(Point c1, Point c2, Point p);
  // An arc of the circle at centre with radius r from angle a0 to a1 (radians, y pointing down, so
  // increasing angles turn clockwise on screen); continues the current subpath with a line to its
  // start, or starts one.
  Path& Arc(Point centre, float r, float a0, float a1);
  Path& Close();
  // A rounded rectangle as a closed subpath.
  Path& RoundRect(const Rect& r, const Radii& radii);

  struct Sub {
    std::vector<Point> points;
    bool closed = false;
  };
  [[nodiscard]] const std::vector<Sub>& Subpaths() const { return subs_; }

 private:
  Sub& current();
  std::vector<Sub> subs_;
};

enum class Cap { Butt, Round };

// A colour that changes along the line from one point to another (dp): before `from` it is the
// first stop's colour, past `to` the last one's, and between stops it blends them linearly (in
// premultiplied form, so a stop fading to transparent does not darken).
struct LinearGradient {
  struct Stop {
    float at = 0;  // 0 at from, 1 at to; stops in increasing order
    Color color;
  };
  Point from, to;
  std::vector<Stop> stops;
};

// Draws into an image. Not thread-safe; one canvas per frame.
class Canvas {
 public:
  Canvas(Image& target, float scale);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  [[nodiscard]] float Scale() const { return scale_; }
  [[nodiscard]] Image& Target() { return *target_; }
  // The current offset in dp (from the groups in force).
  [[nodiscard]] Point Offset() const { return offset_; }

  void Clear(Color c);
  void FillRect(const Rect& r, Color c, const Radii& radii = {});
  void FillRect(const Rect& r, const LinearGradient& g, const Radii& radii = {});
  // An outline of the given width inside r, following its radii.
  void StrokeRect(const Rect& r, Color c, float width, const Radii& radii = {});
  void FillCircle(Point centre, float radius, Color c);
  void FillPath(const Path& p, Color c);
  void FillPath(const Path& p, const LinearGradient& g);
  void StrokePath(const Path& p, Color c, float width, Cap cap = Cap::Butt);
  // The image scaled to fit inside dst, keeping its aspect and centred, filtered bilinearly.
  void DrawImage(const Image& img, const Rect& dst);
  // An alpha mask at device pixel position (x, y) painted in the colour; used for glyphs.
  void FillMask(int x, int y, int w, int h, const uint8_t* alpha, int stride, Color c);

  // Clips what follows to a rounded rectangle (inside the current clip) until PopClip.
  void PushClip(const Rect& r, const Radii& radii = {});
  void PopClip();
  // Draws what follows, until PopGroup, shifted by the offset and then composited with the opacity.
  void PushGroup(float opacity, Point offset);
  void PopGroup();

  // The current clip's bounds in dp, in the current group's coordinates.
  [[nodiscard]] Rect ClipBounds() const;

 private:
  struct Clip;
  struct Layer;
  // What a shape is filled with: one premultiplied colour, or a table of 256 along a gradient
  // whose position at device pixel (x, y) is x * dx + y * dy + t0 (0..1).
  struct Source {
    uint32_t solid = 0;
    const uint32_t* ramp = nullptr;
    float dx = 0, dy = 0, t0 = 0;
  };
  void markDirty(const PixelRect& b);
  void fillSubpaths(const std::vector<std::vector<Point>>& polys, Color c);
  void fillSubpaths(const std::vector<std::vector<Point>>& polys, const Source& src);
  [[nodiscard]] std::vector<std::vector<Point>> devicePolys(const Path& p) const;
  void strokePolys(const Path& p, float width, Cap cap, std::vector<std::vector<Point>>& out) const;

  Image* target_;
  float scale_;
  Point offset_;  // dp
  std::vector<Clip> clips_;
  // Each group's layer on the heap, so that an inner group's target stays where it is while more
  // groups are pushed.
  std::vector<std::unique_ptr<Layer>> layers_;
  std::vector<float> acc_;  // the rasteriser's area accumulation buffer, reused between shapes
};

}  // namespace lc::uikit
