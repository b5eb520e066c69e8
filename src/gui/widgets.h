#pragma once
// The shared widgets every page of the window draws with, in the palette in force: the toolkit's
// boxes, chips, bars, sparklines, skeletons, spinners and busy bars, and the window's own buttons
// with built-in icons, dots, tooltips by key and program tiles with their icons.

#include <optional>
#include <string_view>

#include "gui/glyphs.h"
#include "gui/icons.h"
#include "uikit/widgets.h"

namespace lc::gui {

using uikit::Bar;
using uikit::Box;
using uikit::BusyBar;
using uikit::Chip;
using uikit::ChipSize;
using uikit::Skeleton;
using uikit::Sparkline;
using uikit::Spinner;

using BtnKind = uikit::ButtonKind;

// The width of a button with this text (may be empty) and icon.
[[nodiscard]] float BtnWidth(uikit::Ui& ui, std::string_view text, std::optional<Glyph> icon, bool busy);
// A button 36 dp high at the top left corner; true when clicked this frame (see uikit::Button).
bool Btn(uikit::Ui& ui, std::string_view key, uikit::Point at, std::string_view text, std::optional<Glyph> icon,
         BtnKind kind, bool busy);

// A filled circle of the given diameter centred on c.
void Dot(uikit::Ui& ui, uikit::Point c, float diameter, uikit::Color color);

// The tooltip of an owner, by key (see uikit::Ui::Tooltip).
void Tooltip(uikit::Ui& ui, std::string_view key, bool hovered, std::string_view text, uikit::Point anchor);

// The pixel side a program tile of s dp asks the icon cache for: s at the frame's scale, rounded up
// to a multiple of 8.
[[nodiscard]] int AvatarPixels(uikit::Ui& ui, float s);
// A program tile s x s dp at the top left corner: the icon of path on a tile, or, while there is
// none (no path, still loading, none found), the first letter of the name on a tinted one.
void Avatar(uikit::Ui& ui, IconCache& icons, uikit::Point at, float s, std::string_view name, const std::string& path);

}  // namespace lc::gui
