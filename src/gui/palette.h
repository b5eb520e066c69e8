#pragma once
// The window's two themes, the palette in force and the theme switch.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "uikit/theme.h"
#include "uikit/ui.h"

namespace lc::gui {

using uikit::Color;
using uikit::Palette;

// The themes, in the order the theme button steps through them: "Dark", then "Light".
[[nodiscard]] std::span<const Palette> Themes();
// The theme of that name (exact), or null.
[[nodiscard]] const Palette* FindTheme(std::string_view name);
// The theme after the named one, wrapping around; the first when the name is unknown.
[[nodiscard]] const Palette& NextTheme(std::string_view current);
// The theme to start with: the named one, else the first.
[[nodiscard]] const Palette& StartTheme(std::string_view name);

// The palette in force, process-wide (any thread may read it).
[[nodiscard]] const Palette& Pal();

// How the window's title bar is styled for a theme: the dark-mode flag and the caption and caption
// text colours as Windows takes them (0x00BBGGRR).
struct TitleBarStyle {
  bool dark = true;
  uint32_t caption = 0;
  uint32_t text = 0;
  bool operator==(const TitleBarStyle&) const = default;
};
[[nodiscard]] TitleBarStyle TitleBarOf(const Palette& p);

// What a theme switch reaches outside the palette.
struct ThemeHooks {
  // Restyles the window's title bar (the desktop shell's; left empty while there is no window).
  std::function<void(const TitleBarStyle&)> styleTitleBar;
  // The theme name the window settings hold; and storing a new one there and saving the settings.
  std::function<std::string()> storedTheme;
  std::function<void(std::string_view name)> storeTheme;
};

// Makes the theme current: the palette in force, the toolkit's palette (when ui is given), the title
// bar, and the window settings when the name differs from the one they hold.
void SetTheme(const Palette& theme, uikit::Ui* ui, const ThemeHooks& hooks);

// The colour of a data cap's text and bar at a fraction used (used / cap): reached at 1 or more,
// warning from 0.8, else secondary text.
[[nodiscard]] Color CapColor(const Palette& p, double fraction);

}  // namespace lc::gui
