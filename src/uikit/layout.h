#pragma once
// Layout arithmetic: rows and columns of fixed and flexible children, and placing a box inside
// another. Stacked layers need no help: they are drawn one after another into the same rectangle.

#include <span>
#include <vector>

#include "uikit/canvas.h"

namespace lc::uikit {

// A child of a row or column: a fixed size in dp, or (weight above 0) a share of what the fixed
// children and the gaps leave, in proportion to its weight. A spacer is a child nothing is drawn in.
struct Item {
  float size = 0;
  float weight = 0;
};
[[nodiscard]] inline Item Fixed(float size) { return {size, 0}; }
[[nodiscard]] inline Item Flex(float weight = 1) { return {0, weight}; }

// The children's rectangles, left to right across r (full height) with gap between them. When
// the fixed children do not fit, the flexible ones get nothing and the last ones are cut at r's
// end.
[[nodiscard]] std::vector<Rect> Row(const Rect& r, std::span<const Item> items, float gap = 0);
// The same, top to bottom (full width).
[[nodiscard]] std::vector<Rect> Column(const Rect& r, std::span<const Item> items, float gap = 0);

enum class HAlign { Left, Center, Right };
enum class VAlign { Top, Center, Bottom };
// A box of size w x h placed inside outer (never larger than it).
[[nodiscard]] Rect Place(const Rect& outer, float w, float h, HAlign ha, VAlign va);

}  // namespace lc::uikit
