#include "uikit/widgets.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/text.h"

namespace lc::uikit {

namespace {
constexpr float Pi = std::numbers::pi_v<float>;
}

void Box(Ui& ui, const Rect& r, float radius, Color border, Color background) {
  ui.Draw().FillRect(r, border, Radii::All(radius));
  ui.Draw().FillRect(r.Inset(1), background, Radii::All(std::max(0.0f, radius - 1)));
}

Point ChipSize(Ui& ui, std::string_view text) {
  return {ui.Fonts().Measure(text, Weight::Medium, 11.5f) + 18, ui.Fonts().LineHeight(Weight::Medium, 11.5f) + 4};
}

Rect Chip(Ui& ui, Point at, std::string_view text, Color fg, Color bg) {
  Point size = ChipSize(ui, text);
  Rect r{at.x, at.y, size.x, size.y};
  ui.Draw().FillRect(r, bg, Radii::All(r.h / 2));
  ui.Fonts().DrawLabel(ui.Draw(), r.Inset(9, 2, 9, 2), text, {11.5f, Weight::Medium, fg});
  return r;
}

namespace {

// The left and right insets of a button's content, and the width of its lead (icon or spinner).
struct ButtonParts {
  float left, lead, right;
};

ButtonParts buttonParts(bool text, bool busy, const VectorIcon* icon) {
  float lead = busy ? 16 : icon ? 18 : 0;
  float left = lead > 0 && text ? 12 : text ? 15 : 9;
  return {left, lead, text ? 15.0f : 9.0f};
}

}  // namespace

float ButtonWidth(Ui& ui, std::string_view text, bool busy, const VectorIcon* icon) {
  ButtonParts parts = buttonParts(!text.empty(), busy, icon);
  float w = parts.left + parts.lead + parts.right;
  if (!text.empty()) w += (parts.lead > 0 ? 7 : 0) + ui.Fonts().Measure(text, Weight::Medium, 13);
  return w;
}

bool Button(Ui& ui, Id id, Point at, std::string_view text, ButtonKind kind, bool busy, const VectorIcon* icon) {
  const Palette& p = ui.Pal();
  Rect r{at.x, at.y, ButtonWidth(ui, text, busy, icon), 36};
  Interaction in = ui.ClickArea(id, r, !busy);
  Color bg = p.raised, border = p.line, fg = p.text;
  if (kind == ButtonKind::Primary) bg = border = p.accent, fg = p.onAccent;
  if (kind == ButtonKind::Danger) bg = Mix(p.raised, p.bad, 0.06f), border = Mix(p.line, p.bad, 0.35f), fg = p.muted;
  // Hover eases in over 140 ms and press over 80 ms; Enter or Space on the focused button press it
  // for a moment too.
  bool pressed = !busy && (in.pressed || (in.clicked && in.focused && !in.hovered));
  float hover = ui.Tween(ChildId(id, 1), 0.14f, !busy && in.hovered ? 1.0f : 0.0f);
  float press = ui.Tween(ChildId(id, 2), 0.08f, pressed ? 1.0f : 0.0f);
  if (kind != ButtonKind::Danger && !busy) bg = Mix(bg, p.text, 0.08f * hover + 0.07f * press);
  Box(ui, r, 9, border, bg);
  ButtonParts parts = buttonParts(!text.empty(), busy, icon);
  float x = r.x + parts.left;
  if (busy) {
    Spinner(ui, {x + 8, r.y + 18}, 16, fg);
    fg = WithAlpha(fg, 200);
  } else if (icon) {
    DrawIcon(ui.Draw(), *icon, {x, r.y + 9}, 18, fg);
  }
  if (parts.lead > 0) x += parts.lead + 7;
  if (!text.empty()) {
    ui.Fonts().DrawLabel(ui.Draw(), {x, r.y, r.Right() - parts.right - x, r.h}, text, {13, Weight::Medium, fg});
  }
  if (!busy) ui.FocusRing(id, r, 9);
  return !busy && in.clicked;
}

void Bar(Ui& ui, const Rect& r, Color c, float fraction) {
  ui.Draw().FillRect(r, WithAlpha(ui.Pal().line, 176), Radii::All(r.h / 2));
  float w = r.w * std::clamp(fraction, 0.0f, 1.0f);
  if (w > 0) ui.Draw().FillRect({r.x, r.y, std::max(w, r.h), r.h}, c, Radii::All(r.h / 2));
}

void Sparkline(Ui& ui, const Rect& r, std::span<const float> down, std::span<const float> up, float leastScale) {
  float scale = leastScale;
  for (float v : down) scale = std::max(scale, v);
  for (float v : up) scale = std::max(scale, v);
  if (scale <= 0) return;
  auto draw = [&](std::span<const float> series, Color c) {
    if (series.size() < 2) return;
    Path line, area;
    for (size_t i = 0; i < series.size(); ++i) {
      Point pt{r.x + float(i) * r.w / float(series.size() - 1), r.y + r.h - (r.h - 2) * series[i] / scale - 1};
      if (i == 0) {
        line.MoveTo(pt);
        area.MoveTo({pt.x, r.Bottom()});
      }
      line.LineTo(pt);
      area.LineTo(pt);
    }
    area.LineTo({r.Right(), r.Bottom()}).Close();
    ui.Draw().FillPath(area, WithAlpha(c, 44));
    ui.Draw().StrokePath(line, c, 1.5f, Cap::Round);
  };
  draw(up, ui.Pal().up);
  draw(down, ui.Pal().down);
}

void Skeleton(Ui& ui, const Rect& r) {
  const Palette& p = ui.Pal();
  Radii radii = Radii::All(std::min(6.0f, r.h / 2));
  ui.Draw().FillRect(r, Mix(p.raised, p.text, 0.05f), radii);
  if (ui.ReducedMotion()) return;
  // The band sweeps from fully left of the block to fully right every 1.5 s.
  float half = std::max(r.w / 2, 60.0f);
  float phase = float(std::fmod(ui.Now(), 1.5) / 1.5);
  float centre = r.x - half + (r.w + 2 * half) * phase;
  Color hi = Mix(p.raised, p.text, 0.12f);
  LinearGradient band{
      {centre - half, r.y}, {centre + half, r.y}, {{0, WithAlpha(hi, 0)}, {0.5f, hi}, {1, WithAlpha(hi, 0)}}};
  // One gradient fill, clipped to the block's rounded shape.
  ui.Draw().PushClip(r, radii);
  ui.Draw().FillRect(r.Intersect({centre - half, r.y, 2 * half, r.h}), band);
  ui.Draw().PopClip();
  ui.SetMoving();
}

void Spinner(Ui& ui, Point c, float size, Color color) {
  float stroke = std::max(size / 8, 1.5f / ui.Draw().Scale());
  float radius = (size - stroke) / 2;
  Path ring;
  ring.Arc(c, radius, 0, 2 * Pi).Close();
  ui.Draw().StrokePath(ring, WithAlpha(color, 56), stroke);
  float start = -Pi / 2, span = 0.7f * Pi;
  if (!ui.ReducedMotion()) {
    float t = float(ui.Now());
    start = 2 * Pi * 1.1f * t;
    span = (0.35f * std::sin(3.2f * t) + 0.6f) * Pi;
    ui.SetMoving();
  }
  Path arc;
  arc.Arc(c, radius, start, start + span);
  ui.Draw().StrokePath(arc, color, stroke, Cap::Round);
}

void BusyBar(Ui& ui, const Rect& r, Color c) {
  ui.Draw().FillRect(r, WithAlpha(c, 48), Radii::All(r.h / 2));
  float seg = std::max(0.3f * r.w, r.h);
  float x = (r.w - seg) / 2;
  if (!ui.ReducedMotion()) {
    float p = float(std::fmod(ui.Now(), 1.4) / 1.4);
    x = (3 - 2 * p) * p * p * (r.w + seg) - seg;
    ui.SetMoving();
  }
  ui.Draw().PushClip(r, Radii::All(r.h / 2));
  ui.Draw().FillRect({r.x + x, r.y, seg, r.h}, c, Radii::All(r.h / 2));
  ui.Draw().PopClip();
}

void Avatar(Ui& ui, Point at, float s, std::string_view name, const Image* icon) {
  const Palette& p = ui.Pal();
  float scale = ui.Draw().Scale();
  int side = int(std::lround(s * scale));
  float radius = float(side * 3 / 10) / scale;
  Rect tile{at.x, at.y, s, s};
  if (icon) {
    ui.Draw().FillRect(tile, Mix(p.raised, p.text, 0.03f), Radii::All(radius));
    float inset = float(side / 9) / scale;
    ui.Draw().DrawImage(*icon, tile.Inset(inset));
    return;
  }
  ui.Draw().FillRect(tile, WithAlpha(p.accent, 48), Radii::All(radius));
  std::string_view trimmed = TrimSpace(name);
  std::string letter = "?";
  if (!trimmed.empty()) {
    auto [cp, n] = DecodeUtf8(trimmed);
    letter = std::string(trimmed.substr(0, n));
    // Program names are mostly Latin; other scripts keep their letter as it is.
    if (cp >= 'a' && cp <= 'z') letter[0] = char(letter[0] - 'a' + 'A');
  }
  ui.Fonts().DrawLabel(ui.Draw(), tile, letter, {0.46f * s, Weight::Bold, p.accent}, Align::Center);
}

}  // namespace lc::uikit
