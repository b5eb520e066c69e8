#include "gui/ui.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "brand/logo.h"
#include "gui/format.h"
#include "gui/motion.h"
#include "gui/palette.h"
#include "gui/widgets.h"
#include "uikit/layout.h"

namespace lc::gui {

namespace {

using uikit::Rect;

// The machine's rate curve shows from this page width up, at least this full scale.
constexpr float CurveFromWidth = 900;
constexpr float CurveLeastScale = 200000;  // bytes per second

// The logo at s dp, drawn anew only when the pixel size changes.
void logo(uikit::Ui& ui, UiState& u, const Rect& r) {
  int px = int(std::lround(r.w * ui.Draw().Scale()));
  if (px != u.logoPx) {
    brand::Image img = brand::Render(px);
    u.logo = uikit::Image::FromRgba(img.size, img.size, img.rgba);
    u.logoPx = px;
  }
  if (u.logoPx > 0) ui.Draw().DrawImage(u.logo, r);
}

std::array<float, HistoryLen> toFloats(const Series& s) {
  std::array<float, HistoryLen> out{};
  std::transform(s.begin(), s.end(), out.begin(), [](double v) { return float(v); });
  return out;
}

// Logo, title and state line on the left; the machine's last minute and the eased total rates on
// the right.
void header(uikit::Ui& ui, UiState& u, const View& v, const Rect& r) {
  const Palette& p = Pal();
  uikit::Text& t = ui.Fonts();
  const bool curve = r.w > CurveFromWidth;
  const uikit::Item items[] = {
      uikit::Fixed(46), uikit::Fixed(13), uikit::Flex(), uikit::Fixed(curve ? 190 : 0), uikit::Fixed(curve ? 20 : 0),
      uikit::Fixed(150)};
  std::vector<Rect> cols = uikit::Row(r, items);
  logo(ui, u, uikit::Place(cols[0], 46, 46, uikit::HAlign::Left, uikit::VAlign::Center));

  const bool on = v.Routing();
  const float titleH = 26, lineH = 18, gap = 10;
  Rect text = uikit::Place(cols[2], cols[2].w, titleH + gap + lineH, uikit::HAlign::Left, uikit::VAlign::Center);
  t.DrawLabel(ui.Draw(), {text.x, text.y, text.w, titleH}, "Lanecaster", {22, uikit::Weight::Bold, p.text});
  Rect line{text.x, text.y + titleH + gap, text.w, lineH};
  Dot(ui, {line.x + 4, line.y + lineH / 2}, 8, on ? p.good : p.muted);
  std::string state = on ? "Running" : "Stopped";
  if (v.Demo) state += " \u00b7 demo data";
  t.DrawLabel(ui.Draw(), {line.x + 15, line.y, line.w - 15, lineH}, state, {13, uikit::Weight::Regular, p.text2});

  if (curve) {
    const std::array<float, HistoryLen> down = toFloats(v.NetDown), up = toFloats(v.NetUp);
    Sparkline(ui, uikit::Place(cols[3], 190, 38, uikit::HAlign::Left, uikit::VAlign::Center), down, up,
              CurveLeastScale);
  }

  const Anim total = Ease(ui, "total", float(v.TotalDown), float(v.TotalUp));
  Rect rates = uikit::Place(cols[5], 150, 44, uikit::HAlign::Right, uikit::VAlign::Center);
  t.DrawLabel(ui.Draw(), {rates.x, rates.y, rates.w, 22}, "\u2193 " + FmtRate(total.down),
              {15, uikit::Weight::Medium, p.down}, uikit::Align::Right);
  t.DrawLabel(ui.Draw(), {rates.x, rates.y + 22, rates.w, 22}, "\u2191 " + FmtRate(total.up),
              {15, uikit::Weight::Medium, p.up}, uikit::Align::Right);
}

}  // namespace

void Layout(uikit::Ui& ui, UiState& u) {
  const Palette& p = Pal();
  ui.SetPalette(p);
  const std::shared_ptr<const View> v = u.m->Latest();
  uikit::Canvas& c = ui.Draw();
  c.Clear(p.bg);
  const Rect whole{0, 0, float(c.Target().width) / c.Scale(), float(c.Target().height) / c.Scale()};
  const Rect page{whole.x + 20, whole.y + 18, whole.w - 40, whole.h - 36};
  const uikit::Item rows[] = {uikit::Fixed(56), uikit::Fixed(16), uikit::Flex()};
  std::vector<Rect> parts = uikit::Column(page, rows);
  header(ui, u, *v, parts[0]);
  // The page area, empty until the pages draw into it.
  Box(ui, parts[2], 14, p.line, p.card);
}

}  // namespace lc::gui
