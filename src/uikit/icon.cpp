#include "uikit/icon.h"

#include <charconv>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "base/text.h"

namespace lc::uikit {

namespace {

constexpr float Pi = std::numbers::pi_v<float>;

// Reads the path data of one layer into a path; offsets in errors count from the layer's start.
class PathReader {
 public:
  explicit PathReader(std::string_view s) : s_(s) {}

  Error Read(Path& out) {
    char cmd = 0;
    Point cur{}, start{};
    bool any = false;
    for (;;) {
      skipSpace();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (std::isalpha(static_cast<unsigned char>(c))) {
        cmd = c;
        ++i_;
        if (cmd == 'Z' || cmd == 'z') {
          out.Close();
          cur = start;
          continue;
        }
      } else if (cmd == 0) {
        return fail("the path must start with a command");
      } else if (cmd == 'Z' || cmd == 'z') {
        return fail("a number after Z");
      }
      bool rel = std::islower(static_cast<unsigned char>(cmd)) != 0;
      Point base = rel ? cur : Point{};
      auto pt = [&](Point& p) -> Error {
        if (Error e = number(p.x)) return e;
        if (Error e = number(p.y)) return e;
        p.x += base.x, p.y += base.y;
        return {};
      };
      switch (std::toupper(static_cast<unsigned char>(cmd))) {
        case 'M': {
          Point p;
          if (Error e = pt(p)) return e;
          out.MoveTo(p);
          cur = start = p;
          cmd = rel ? 'l' : 'L';  // further pairs are lines
          break;
        }
        case 'L': {
          Point p;
          if (Error e = pt(p)) return e;
          lineTo(out, p, start);
          cur = p;
          break;
        }
        case 'H': {
          float x = 0;
          if (Error e = number(x)) return e;
          cur = {x + base.x, cur.y};
          lineTo(out, cur, start);
          break;
        }
        case 'V': {
          float y = 0;
          if (Error e = number(y)) return e;
          cur = {cur.x, y + base.y};
          lineTo(out, cur, start);
          break;
        }
        case 'C': {
          Point a, b, p;
          if (Error e = pt(a)) return e;
          if (Error e = pt(b)) return e;
          if (Error e = pt(p)) return e;
          ensureStarted(out, start);
          out.CubicTo(a, b, p);
          cur = p;
          break;
        }
        case 'Q': {
          Point a, p;
          if (Error e = pt(a)) return e;
          if (Error e = pt(p)) return e;
          ensureStarted(out, start);
          out.QuadTo(a, p);
          cur = p;
          break;
        }
        case 'A': {
          float rx = 0, ry = 0, rot = 0, large = 0, sweep = 0;
          Point p;
          size_t at = i_;
          for (float* f : {&rx, &ry, &rot, &large, &sweep}) {
            if (Error e = number(*f)) return e;
          }
          if (Error e = pt(p)) return e;
          if (std::fabs(rx - ry) > 1e-4f) {
            i_ = at;
            return fail("only circular arcs (equal radii) are drawn");
          }
          ensureStarted(out, start);
          arc(out, cur, p, std::fabs(rx), large != 0, sweep != 0);
          cur = p;
          break;
        }
        default:
          --i_;
          return fail(fmt::format("unknown command '{}'", cmd));
      }
      any = true;
    }
    if (!any) return MakeError("no path");
    return {};
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == ',' || s_[i_] == '\t' || s_[i_] == '\n')) ++i_;
  }

  Error number(float& v) {
    skipSpace();
    size_t at = i_;
    const char* b = s_.data() + i_;
    const char* e = s_.data() + s_.size();
    if (b < e && *b == '+') ++b;
    auto [end, ec] = std::from_chars(b, e, v);
    if (ec != std::errc{} || !std::isfinite(v) || std::fabs(v) > 1e4f) {
      i_ = at;
      return fail("expected a number");
    }
    i_ = size_t(end - s_.data());
    return {};
  }

  Error fail(std::string_view what) const { return MakeError(fmt::format("{} at offset {}", what, i_)); }

  // A drawing command right after Z starts a new subpath at the point the closed one began.
  static void ensureStarted(Path& out, Point start) {
    if (out.Subpaths().empty() || out.Subpaths().back().closed) out.MoveTo(start);
  }
  static void lineTo(Path& out, Point p, Point start) {
    ensureStarted(out, start);
    out.LineTo(p);
  }

  // The circular arc of radius r from a to b, as SVG chooses it: of the two circles through both
  // points, the one whose arc between them is large or small as asked and turns clockwise (on
  // screen, y down) when sweep is set. A radius too small to reach is grown until it does.
  static void arc(Path& out, Point a, Point b, float r, bool large, bool sweep) {
    float dx = (a.x - b.x) / 2, dy = (a.y - b.y) / 2;
    float d2 = dx * dx + dy * dy;
    if (d2 < 1e-12f) return;
    r = std::max(r, std::sqrt(d2));
    float k = std::sqrt(std::max(0.0f, r * r - d2) / d2) * (large != sweep ? 1.0f : -1.0f);
    Point c{(a.x + b.x) / 2 + k * dy, (a.y + b.y) / 2 - k * dx};
    float a0 = std::atan2(a.y - c.y, a.x - c.x), a1 = std::atan2(b.y - c.y, b.x - c.x);
    float span = a1 - a0;
    if (sweep && span < 0) span += 2 * Pi;
    if (!sweep && span > 0) span -= 2 * Pi;
    out.Arc(c, r, a0, a0 + span);
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<VectorIcon> DecodeIcon(std::string_view data) {
  VectorIcon icon;
  size_t layerStart = 0;
  for (int n = 1;; ++n) {
    size_t bar = data.find('|', layerStart);
    std::string_view layer = data.substr(layerStart, bar == std::string_view::npos ? bar : bar - layerStart);
    auto where = [n](std::string_view what) { return MakeError(fmt::format("layer {}: {}", n, what)); };
    size_t colon = layer.find(':');
    if (colon == std::string_view::npos) return Fail(where("no \"fill:\" or \"stroke W:\" before the path"));
    std::string_view head = TrimSpace(layer.substr(0, colon));
    VectorIcon::Layer out;
    if (head.starts_with("stroke")) {
      std::string_view w = TrimSpace(head.substr(6));
      auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out.stroke);
      if (w.empty() || ec != std::errc{} || end != w.data() + w.size() || !(out.stroke > 0 && out.stroke <= 24)) {
        return Fail(where(fmt::format("\"{}\" is not a stroke width from 0 to 24", w)));
      }
    } else if (head != "fill") {
      return Fail(where(fmt::format("\"{}\" is neither fill nor stroke", head)));
    }
    if (Error e = PathReader(layer.substr(colon + 1)).Read(out.path)) return Fail(where(e.message));
    icon.layers.push_back(std::move(out));
    if (bar == std::string_view::npos) break;
    layerStart = bar + 1;
  }
  return icon;
}

void DrawIcon(Canvas& c, const VectorIcon& icon, Point at, float size, Color color) {
  float k = size / 24;
  for (const VectorIcon::Layer& layer : icon.layers) {
    Path p;
    for (const Path::Sub& sub : layer.path.Subpaths()) {
      for (size_t i = 0; i < sub.points.size(); ++i) {
        Point q{at.x + sub.points[i].x * k, at.y + sub.points[i].y * k};
        if (i == 0) {
          p.MoveTo(q);
        } else {
          p.LineTo(q);
        }
      }
      if (sub.closed) p.Close();
    }
    if (layer.stroke > 0) {
      c.StrokePath(p, color, layer.stroke * k, Cap::Round);
    } else {
      c.FillPath(p, color);
    }
  }
}

}  // namespace lc::uikit
