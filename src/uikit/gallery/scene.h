#pragma once
// The gallery: one scene with every widget and primitive of the toolkit, for looking at the
// toolkit, for the golden image test and for the frame benchmark.

#include <string>

#include "uikit/ui.h"

namespace lc::uikit {

struct GalleryState {
  Palette palette = DarkPalette();
  TextFieldState field{"12.5", 4, 4, 0};
  ScrollState list;
  bool tickA = true, tickB = false;
  int radio = 1;
  bool busy = false;
  bool pinnedTooltip = true;  // draw the sample tooltip without waiting for the pointer
  int clicks = 0;
};

// Draws the gallery filling the canvas of the frame.
void DrawGallery(Ui& ui, GalleryState& st);

}  // namespace lc::uikit
