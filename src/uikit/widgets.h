#pragma once
// The shared widgets every page is built from: boxes, chips, buttons, bars, sparklines, skeleton
// blocks, spinners, busy bars and program tiles, in the palette of the Ui.

#include <span>
#include <string_view>

#include "uikit/icon.h"
#include "uikit/ui.h"

namespace lc::uikit {

// A box: the border colour, then 1 dp inside it the background with a radius 1 dp smaller.
void Box(Ui& ui, const Rect& r, float radius, Color border, Color background);

// A pill of text (11.5 sp, medium) at the top left corner given; returns its size.
Rect Chip(Ui& ui, Point at, std::string_view text, Color fg, Color bg);

// The size of a chip with this text.
[[nodiscard]] Point ChipSize(Ui& ui, std::string_view text);

enum class ButtonKind { Normal, Primary, Danger };
// The width of a button with this text (may be empty) and icon (may be null).
[[nodiscard]] float ButtonWidth(Ui& ui, std::string_view text, bool busy, const VectorIcon* icon = nullptr);
// A button 36 dp high at the top left corner given: the icon (18 dp) or, while busy, a spinner
// (16 dp), then the text. Returns true when it was clicked. Hover and press tint it, eased; a busy
// button ignores input; a focused one gets the focus ring.
bool Button(Ui& ui, Id id, Point at, std::string_view text, ButtonKind kind, bool busy,
            const VectorIcon* icon = nullptr);

// A track with a fill of the fraction (0..1) of its width.
void Bar(Ui& ui, const Rect& r, Color c, float fraction);
// Download and upload series as filled curves; the scale is the largest value, at least leastScale.
void Sparkline(Ui& ui, const Rect& r, std::span<const float> down, std::span<const float> up, float leastScale);
// A placeholder block with a highlight band sweeping over it every 1.5 s (still while motion is
// reduced).
void Skeleton(Ui& ui, const Rect& r);
// A turning arc of the given size (dp) centred on c.
void Spinner(Ui& ui, Point c, float size, Color color);
// A segment sliding along a track, for work of unknown length.
void BusyBar(Ui& ui, const Rect& r, Color c);
// A program tile s x s: the icon on a tile, or the first letter of the name on a tinted one.
void Avatar(Ui& ui, Point at, float s, std::string_view name, const Image* icon);

}  // namespace lc::uikit
