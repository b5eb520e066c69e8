#pragma once
// The two palettes of the window: every colour a page draws with.

#include <string_view>

#include "uikit/canvas.h"

namespace lc::uikit {

struct Palette {
  std::string_view name;
  bool light = false;
  Color bg, card, raised, hover, line, text, text2, muted, down, up, good, warn, bad, accent, onAccent;
};

[[nodiscard]] inline Palette DarkPalette() {
  return {"Dark",        false,         Rgb(0x121212), Rgb(0x1E1E1E), Rgb(0x282828), Rgb(0x2F2F2F),
          Rgb(0x393939), Rgb(0xE8E8E8), Rgb(0xA0A0A0), Rgb(0x727272), Rgb(0x26C6DA), Rgb(0xFFCA28),
          Rgb(0x26C6DA), Rgb(0xFFCA28), Rgb(0xEF5350), Rgb(0x26C6DA), Rgb(0x07242A)};
}

[[nodiscard]] inline Palette LightPalette() {
  return {"Light",       true,          Rgb(0xF2F3F4), Rgb(0xFFFFFF), Rgb(0xF5F5F5), Rgb(0xEBEBEB),
          Rgb(0xDADADA), Rgb(0x212121), Rgb(0x616161), Rgb(0x9A9A9A), Rgb(0x00838F), Rgb(0xC77700),
          Rgb(0x00838F), Rgb(0xC77700), Rgb(0xD32F2F), Rgb(0x0097A7), Rgb(0xFFFFFF)};
}

}  // namespace lc::uikit
