#pragma once
// The window's built-in interface icons, drawn as vectors at any size and colour. They are decoded
// once, the first time any is used; data that does not decode stops the program (it is fixed when
// the program is built, and a test decodes every one).

#include <span>

#include "uikit/icon.h"

namespace lc::gui {

enum class Glyph {
  Add,
  Close,
  Settings,
  Usage,     // the usage page
  Overview,  // back to the main page
  Dark,      // the dark theme (a moon)
  Light,     // the light theme (a sun)
  Start,
  Stop,
  Folder,
  Export,
  Delete,
  Check,
  ChevronDown,
  ChevronRight,
  Info,
  Warning,
  Refresh,
  Search,
};

// Every glyph, in the order of the enum.
[[nodiscard]] std::span<const Glyph> AllGlyphs();
// The glyph's source data (for the test that decodes them all).
[[nodiscard]] std::string_view GlyphData(Glyph g);
// The decoded glyph.
[[nodiscard]] const uikit::VectorIcon& GlyphIcon(Glyph g);
// Draws the glyph in the square of side size (dp) at the top left corner given.
void IconAt(uikit::Canvas& c, Glyph g, uikit::Point at, float size, uikit::Color color);

}  // namespace lc::gui
