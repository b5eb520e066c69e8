#pragma once
// Text with the built-in Inter faces: measuring, one-line labels cut with "…", wrapping paragraphs
// and drawing. Sizes are in sp; widths in dp. Glyphs are rasterised once per weight, pixel size and
// quarter-pixel horizontal position and then kept.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "uikit/canvas.h"
#include "uikit/fonts.h"

namespace lc::uikit {

struct TextStyle {
  float size = 13;  // sp
  Weight weight = Weight::Regular;
  Color color{};
};

enum class Align { Left, Center, Right };

// The text engine of one window. Not thread-safe: the thread that draws owns it.
class Text {
 public:
  Text();
  ~Text();
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  // The advance width of one line, in dp.
  [[nodiscard]] float Measure(std::string_view s, Weight w, float size);
  // The height of one line (ascent + descent + gap), in dp.
  [[nodiscard]] float LineHeight(Weight w, float size);
  // s when it fits in maxWidth, otherwise its longest start that fits with "…" after it (without
  // trailing spaces), or "" when not even "…" fits.
  [[nodiscard]] std::string Ellipsize(std::string_view s, Weight w, float size, float maxWidth);
  // s broken into lines no wider than maxWidth: at spaces, at "\n", and inside a word only when
  // the word alone is too wide.
  [[nodiscard]] std::vector<std::string> Wrap(std::string_view s, Weight w, float size, float maxWidth);

  // Draws one line with its baseline at y (dp); x is the left edge.
  void DrawLine(Canvas& c, Point baseline, std::string_view s, const TextStyle& st);
  // A one-line label cut to the box's width and centred vertically on its capital letters.
  void DrawLabel(Canvas& c, const Rect& box, std::string_view s, const TextStyle& st, Align align = Align::Left);
  // A wrapped paragraph from the top of the box; returns the height it took, in dp.
  float DrawParagraph(Canvas& c, const Rect& box, std::string_view s, const TextStyle& st, Align align = Align::Left);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lc::uikit
