#pragma once
// The shared widgets every page is built from: boxes, chips, buttons, bars, sparklines, skeleton
// blocks, spinners, busy bars and program tiles, in the palette of the Ui.

#include <span>
#include <string_view>

#include "uikit/ui.h"

namespace lc::uikit {

// A box: the border colour, then 1 dp inside it the background with a radius 1 dp smaller.
void Box(Ui& ui, const Rect& r, float radius, Color border, Color background);

// A pill of text (11.5 sp, medium) at the top left corner given; returns its size.
Rect Chip(Ui& ui, Point at, std::string_view text, Color fg, Color bg);

enum class ButtonKind { Normal, Primary, Danger };
// The width of a button with this text (no icon).
[[nodiscard]] float ButtonWidth(Ui& ui, std::string_view text, bool busy);
// A button 36 dp high at the top left corner given; returns true when it was clicked. A busy
// button shows a spinner and ignores input.
bool Button(Ui& ui, Id id, Point at, std::string_view text, ButtonKind kind, bool busy);

// A track with a fill of the fraction (0..1) of its width.
void Bar(Ui& ui, const Rect& r, Color c, float fraction);
// Download and upload series as filled curves; the scale is the largest value, at least leastScale.
void Sparkline(Ui& ui, const Rect& r, std::span<const float> down, std::span<const float> up, float leastScale);
// A placeholder block with a highlight sweeping over it.
void Skeleton(Ui& ui, const Rect& r);
// A turning arc of the given size (dp) centred on c.
void Spinner(Ui& ui, Point c, float size, Color color);
// A segment sliding along a track, for work of unknown length.
void BusyBar(Ui& ui, const Rect& r, Color c);
// A program tile s x s: the icon on a tile, or the first letter of the name on a tinted one.
void Avatar(Ui& ui, Point at, float s, std::string_view name, const Image* icon);

}  // namespace lc::uikit
