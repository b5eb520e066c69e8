#include "gui/ui.h"

#include <cmath>

#include "base/rate.h"
#include "brand/logo.h"
#include "uikit/layout.h"
#include "uikit/widgets.h"

namespace lc::gui {

namespace {

using uikit::Rect;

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

// Logo, title and state line on the left; the total rates on the right.
void header(uikit::Ui& ui, UiState& u, const Rect& r) {
  const uikit::Palette& p = u.pal;
  uikit::Text& t = ui.Fonts();
  const uikit::Item items[] = {uikit::Fixed(46), uikit::Fixed(13), uikit::Flex(), uikit::Fixed(150)};
  std::vector<Rect> cols = uikit::Row(r, items);
  logo(ui, u, uikit::Place(cols[0], 46, 46, uikit::HAlign::Left, uikit::VAlign::Center));

  const bool on = u.ctl != nullptr && u.ctl->Routing();
  const float titleH = 26, lineH = 18, gap = 10;
  Rect text = uikit::Place(cols[2], cols[2].w, titleH + gap + lineH, uikit::HAlign::Left, uikit::VAlign::Center);
  t.DrawLabel(ui.Draw(), {text.x, text.y, text.w, titleH}, "Lanecaster", {22, uikit::Weight::Bold, p.text});
  Rect line{text.x, text.y + titleH + gap, text.w, lineH};
  ui.Draw().FillCircle({line.x + 4, line.y + lineH / 2}, 4, on ? p.good : p.muted);
  std::string state = on ? "Running" : "Stopped";
  if (u.demo) state += " \u00b7 demo data";
  t.DrawLabel(ui.Draw(), {line.x + 15, line.y, line.w - 15, lineH}, state, {13, uikit::Weight::Regular, p.text2});

  auto [down, up] = u.speeds ? u.speeds() : std::pair<double, double>{0, 0};
  Rect rates = uikit::Place(cols[3], 150, 44, uikit::HAlign::Right, uikit::VAlign::Center);
  t.DrawLabel(ui.Draw(), {rates.x, rates.y, rates.w, 22}, "\u2193 " + FormatBitRate(down),
              {15, uikit::Weight::Medium, p.down}, uikit::Align::Right);
  t.DrawLabel(ui.Draw(), {rates.x, rates.y + 22, rates.w, 22}, "\u2191 " + FormatBitRate(up),
              {15, uikit::Weight::Medium, p.up}, uikit::Align::Right);
}

}  // namespace

uikit::Palette PaletteNamed(std::string_view name) {
  for (const uikit::Palette& p : {uikit::DarkPalette(), uikit::LightPalette()}) {
    if (p.name == name) return p;
  }
  return uikit::DarkPalette();
}

void Layout(uikit::Ui& ui, UiState& u) {
  ui.SetPalette(u.pal);
  uikit::Canvas& c = ui.Draw();
  c.Clear(u.pal.bg);
  const Rect whole{0, 0, float(c.Target().width) / c.Scale(), float(c.Target().height) / c.Scale()};
  const Rect page{whole.x + 20, whole.y + 18, whole.w - 40, whole.h - 36};
  const uikit::Item rows[] = {uikit::Fixed(56), uikit::Fixed(16), uikit::Flex()};
  std::vector<Rect> parts = uikit::Column(page, rows);
  header(ui, u, parts[0]);
  // The page area, empty until the pages draw into it.
  uikit::Box(ui, parts[2], 14, u.pal.line, u.pal.card);
  // The rates in the header change without input: look again in a second.
  ui.WakeAt(ui.Now() + 1);
}

}  // namespace lc::gui
