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

Rect Chip(Ui& ui, Point at, std::string_view text, Color fg, Color bg) {
  const TextStyle style{11.5f, Weight::Medium, fg};
  float w = ui.Fonts().Measure(text, style.weight, style.size) + 18;
  float h = ui.Fonts().LineHeight(style.weight, style.size) + 4;
  Rect r{at.x, at.y, w, h};
  ui.Draw().FillRect(r, bg, Radii::All(h / 2));
  ui.Fonts().DrawLabel(ui.Draw(), r.Inset(9, 2, 9, 2), text, style);
  return r;
}

float ButtonWidth(Ui& ui, std::string_view text, bool busy) {
  return (busy ? 12 + 16 + 7 : 15) + ui.Fonts().Measure(text, Weight::Medium, 13) + 15;
}

bool Button(Ui& ui, Id id, Point at, std::string_view text, ButtonKind kind, bool busy) {
  const Palette& p = ui.Pal();
  Rect r{at.x, at.y, ButtonWidth(ui, text, busy), 36};
  Interaction in = ui.ClickArea(id, r, !busy);
  Color bg = p.raised, border = p.line, fg = p.text;
  if (kind == ButtonKind::Primary) bg = border = p.accent, fg = p.onAccent;
  if (kind == ButtonKind::Danger) bg = Mix(p.raised, p.bad, 0.06f), border = Mix(p.line, p.bad, 0.35f), fg = p.muted;
  if (kind != ButtonKind::Danger && !busy) {
    bg = Mix(bg, p.text, (in.hovered ? 0.08f : 0.0f) + (in.pressed ? 0.07f : 0.0f));
  }
  Box(ui, r, 9, border, bg);
  float x = r.x + (busy ? 12 : 15);
  if (busy) {
    Spinner(ui, {x + 8, r.y + 18}, 16, fg);
    x += 16 + 7;
    fg = WithAlpha(fg, 200);
  }
  ui.Fonts().DrawLabel(ui.Draw(), {x, r.y, r.Right() - 15 - x, r.h}, text, {13, Weight::Medium, fg});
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
  ui.Draw().PushClip(r, radii);
  constexpr int Steps = 12;  // the band as strips fading out from its centre
  float step = half / Steps;
  for (int i = 0; i < Steps; ++i) {
    int alpha = int(255.0f * (1.0f - (float(i) + 0.5f) / Steps));
    Color c = WithAlpha(hi, alpha);
    float a = float(i) * step;
    ui.Draw().FillRect({centre + a, r.y, step, r.h}, c);
    ui.Draw().FillRect({centre - a - step, r.y, step, r.h}, c);
  }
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
