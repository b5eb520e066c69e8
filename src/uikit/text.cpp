#include "uikit/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "base/error.h"
#include "base/text.h"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>

namespace lc::uikit {

namespace {

constexpr std::string_view Ellipsis = "\u2026";
constexpr int SubPixels = 4;  // horizontal glyph positions per pixel
// Widths are sums of floats: a text measured whole and in pieces may differ in the last bits, so
// "fits" allows this much (dp), far below a visible pixel.
constexpr float Slack = 1e-3f;

struct Face {
  stbtt_fontinfo info{};
  float ascent = 0, descent = 0, gap = 0;  // font units; descent negative
  float capHeight = 0;
  float unitsPerEm = 1000;
  std::unordered_map<char32_t, std::pair<int, int>> glyphs;  // code point to glyph index and advance
};

struct Glyph {
  int x0 = 0, y0 = 0, w = 0, h = 0;  // the bitmap's offset from the pen and its size, in pixels
  std::vector<uint8_t> alpha;
};

}  // namespace

struct Text::Impl {
  std::array<Face, 4> faces;
  std::unordered_map<uint64_t, Glyph> cache;

  Face& face(Weight w) { return faces[size_t(w)]; }

  // Glyph index and advance (font units) of a code point; a missing one is drawn as "?".
  std::pair<int, int> glyph(Face& f, char32_t cp) {
    auto it = f.glyphs.find(cp);
    if (it != f.glyphs.end()) return it->second;
    int g = stbtt_FindGlyphIndex(&f.info, int(cp));
    if (g == 0 && cp != U'?' && cp >= 32) g = stbtt_FindGlyphIndex(&f.info, '?');
    int advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&f.info, g, &advance, &lsb);
    return f.glyphs[cp] = {g, advance};
  }

  float emScale(const Face& f, float px) const { return px / f.unitsPerEm; }

  const Glyph& raster(Weight w, float px, int sub, int index) {
    uint64_t key =
        (uint64_t(w) << 60) | (uint64_t(std::lround(px * 8)) << 36) | (uint64_t(sub) << 32) | uint32_t(index);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    Face& f = face(w);
    float s = emScale(f, px);
    float shift = float(sub) / SubPixels;
    Glyph g;
    int x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(&f.info, index, s, s, shift, 0, &g.x0, &g.y0, &x1, &y1);
    g.w = x1 - g.x0;
    g.h = y1 - g.y0;
    if (g.w > 0 && g.h > 0) {
      g.alpha.assign(size_t(g.w) * size_t(g.h), 0);
      stbtt_MakeGlyphBitmapSubpixel(&f.info, g.alpha.data(), g.w, g.h, g.w, s, s, shift, 0, index);
    }
    return cache.emplace(key, std::move(g)).first->second;
  }
};

Text::Text() : impl_(std::make_unique<Impl>()) {
  for (Weight w : {Weight::Regular, Weight::Medium, Weight::SemiBold, Weight::Bold}) {
    Face& f = impl_->face(w);
    std::span<const uint8_t> data = InterFont(w);
    // The faces are built in, so a failure here is a broken build, not bad input.
    LC_ASSERT(stbtt_InitFont(&f.info, data.data(), stbtt_GetFontOffsetForIndex(data.data(), 0)) != 0);
    int a = 0, d = 0, g = 0;
    stbtt_GetFontVMetrics(&f.info, &a, &d, &g);
    f.ascent = float(a), f.descent = float(d), f.gap = float(g);
    f.unitsPerEm = 1.0f / stbtt_ScaleForMappingEmToPixels(&f.info, 1.0f);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    f.capHeight = stbtt_GetCodepointBox(&f.info, 'H', &x0, &y0, &x1, &y1) ? float(y1) : f.ascent * 0.75f;
  }
}

Text::~Text() = default;

float Text::Measure(std::string_view s, Weight w, float size) {
  Face& f = impl_->face(w);
  int units = 0;
  while (!s.empty()) {
    auto [cp, n] = DecodeUtf8(s);
    s.remove_prefix(n);
    units += impl_->glyph(f, cp).second;
  }
  return float(units) * size / f.unitsPerEm;
}

float Text::LineHeight(Weight w, float size) {
  const Face& f = impl_->face(w);
  return (f.ascent - f.descent + f.gap) * size / f.unitsPerEm;
}

std::string Text::Ellipsize(std::string_view s, Weight w, float size, float maxWidth) {
  if (Measure(s, w, size) <= maxWidth + Slack) return std::string(s);
  float room = maxWidth - Measure(Ellipsis, w, size) + Slack;
  if (room < 0) return "";
  Face& f = impl_->face(w);
  float k = size / f.unitsPerEm;
  float x = 0;
  size_t cut = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeUtf8(s.substr(i));
    x += float(impl_->glyph(f, cp).second) * k;
    if (x > room) break;
    i += n;
    cut = i;
  }
  std::string out(s.substr(0, cut));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + std::string(Ellipsis);
}

std::vector<std::string> Text::Wrap(std::string_view s, Weight w, float size, float maxWidth) {
  std::vector<std::string> lines;
  for (std::string_view para : Split(s, '\n')) {
    std::string line;
    float lineWidth = 0;
    float space = Measure(" ", w, size);
    size_t i = 0;
    bool any = false;
    while (i <= para.size()) {
      size_t end = para.find(' ', i);
      if (end == std::string_view::npos) end = para.size();
      std::string_view word = para.substr(i, end - i);
      i = end + 1;
      if (word.empty()) {
        if (end == para.size()) break;
        continue;
      }
      float ww = Measure(word, w, size);
      if (any && lineWidth + space + ww <= maxWidth + Slack) {
        line += ' ';
        line += word;
        lineWidth += space + ww;
        continue;
      }
      if (any) lines.push_back(std::move(line));
      line.clear();
      lineWidth = 0;
      any = true;
      // A word wider than the line is broken between characters.
      while (ww > maxWidth + Slack) {
        size_t cut = 0;
        float x = 0;
        for (size_t j = 0; j < word.size();) {
          auto [cp, n] = DecodeUtf8(word.substr(j));
          float cw = Measure(word.substr(j, n), w, size);
          if (x + cw > maxWidth + Slack && cut > 0) break;
          x += cw;
          j += n;
          cut = j;
        }
        if (cut >= word.size()) break;
        lines.emplace_back(word.substr(0, cut));
        word.remove_prefix(cut);
        ww = Measure(word, w, size);
      }
      line = std::string(word);
      lineWidth = ww;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void Text::DrawLine(Canvas& c, Point baseline, std::string_view s, const TextStyle& st) {
  Face& f = impl_->face(st.weight);
  float scale = c.Scale();
  float px = st.size * scale;
  float k = px / f.unitsPerEm;
  Point off = c.Offset();
  float penX = (baseline.x + off.x) * scale;
  int by = int(std::lround((baseline.y + off.y) * scale));
  while (!s.empty()) {
    auto [cp, n] = DecodeUtf8(s);
    s.remove_prefix(n);
    auto [index, advance] = impl_->glyph(f, cp);
    float fl = std::floor(penX);
    int sub = std::min(SubPixels - 1, int((penX - fl) * SubPixels));
    const Glyph& g = impl_->raster(st.weight, px, sub, index);
    if (!g.alpha.empty()) c.FillMask(int(fl) + g.x0, by + g.y0, g.w, g.h, g.alpha.data(), g.w, st.color);
    penX += float(advance) * k;
  }
}

void Text::DrawLabel(Canvas& c, const Rect& box, std::string_view s, const TextStyle& st, Align align) {
  std::string cut = Ellipsize(s, st.weight, st.size, box.w + 0.01f);
  float width = Measure(cut, st.weight, st.size);
  const Face& f = impl_->face(st.weight);
  float cap = f.capHeight * st.size / f.unitsPerEm;
  float x = align == Align::Left ? box.x : align == Align::Right ? box.Right() - width : box.x + (box.w - width) / 2;
  DrawLine(c, {x, box.y + (box.h + cap) / 2}, cut, st);
}

float Text::DrawParagraph(Canvas& c, const Rect& box, std::string_view s, const TextStyle& st, Align align) {
  const Face& f = impl_->face(st.weight);
  float lh = LineHeight(st.weight, st.size);
  float ascent = f.ascent * st.size / f.unitsPerEm;
  float y = box.y;
  for (const std::string& line : Wrap(s, st.weight, st.size, box.w)) {
    float width = Measure(line, st.weight, st.size);
    float x = align == Align::Left ? box.x : align == Align::Right ? box.Right() - width : box.x + (box.w - width) / 2;
    DrawLine(c, {x, y + ascent}, line, st);
    y += lh;
  }
  return y - box.y;
}

}  // namespace lc::uikit
