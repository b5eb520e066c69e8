#pragma once
// Vector icons: small pictures described as path data on a 24 x 24 grid, decoded once and drawn
// at any size and colour, so they stay sharp at every scale.
//
// The data is one or more layers separated by "|". A layer starts with how it is painted, then a
// colon, then its path:
//   "fill: M4 4 H20 V20 H4 Z"             filled (non-zero winding, holes by opposite winding)
//   "stroke 2: M5 12 H19 M12 5 V19"       stroked that wide, with round caps and joins
// The path takes the commands of SVG path data (M L H V C Q A Z, lower case for relative), with
// numbers separated by spaces or commas. Arcs must be circular (equal radii).

#include <string_view>
#include <vector>

#include "base/error.h"
#include "uikit/canvas.h"

namespace lc::uikit {

struct VectorIcon {
  struct Layer {
    Path path;         // on the 24 x 24 grid
    float stroke = 0;  // stroke width on the grid; 0 fills
  };
  std::vector<Layer> layers;
};

// The icon the data describes; the error says what is wrong and where.
[[nodiscard]] Result<VectorIcon> DecodeIcon(std::string_view data);

// Draws the icon into the square of side size (dp) at the top left corner given.
void DrawIcon(Canvas& c, const VectorIcon& icon, Point at, float size, Color color);

}  // namespace lc::uikit
