#include "uikit/gallery/scene.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "uikit/layout.h"
#include "uikit/widgets.h"

namespace lc::uikit {

namespace {

constexpr float Pi = std::numbers::pi_v<float>;

// A 24 x 24 picture drawn from code: a ringed disc with a transparent surround.
const Image& sampleIcon() {
  static const Image icon = [] {
    std::vector<uint8_t> rgba(24 * 24 * 4);
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 24; ++x) {
        float dx = float(x) - 11.5f, dy = float(y) - 11.5f, d = std::sqrt(dx * dx + dy * dy);
        uint8_t* p = &rgba[size_t(y * 24 + x) * 4];
        p[0] = uint8_t(60 + x * 8), p[1] = uint8_t(200 - y * 6), p[2] = 230;
        p[3] = d < 11 ? (d > 7 && d < 9 ? 120 : 255) : 0;
      }
    }
    return Image::FromRgba(24, 24, rgba);
  }();
  return icon;
}

void cardTitle(Ui& ui, const Rect& r, std::string_view title) {
  ui.Fonts().DrawLabel(ui.Draw(), {r.x + 16, r.y + 10, r.w - 32, 22}, title, {15, Weight::SemiBold, ui.Pal().text});
}

void textCard(Ui& ui, const Rect& r) {
  const Palette& p = ui.Pal();
  Box(ui, r, 12, p.line, p.card);
  cardTitle(ui, r, "Text");
  Text& t = ui.Fonts();
  Canvas& c = ui.Draw();
  float y = r.y + 40;
  struct Line {
    float size;
    Weight weight;
    Color color;
    std::string_view text;
  };
  // Every size and weight the pages use.
  const Line lines[] = {
      {22, Weight::Bold, p.text, "Lanecaster 22 bold"},
      {22, Weight::Medium, p.down, "\u2193 48.2 Mbit/s 22 medium"},
      {17, Weight::SemiBold, p.text, "Adapters 17 semibold"},
      {16, Weight::SemiBold, p.text, "Per-app rules 16 semibold"},
      {15, Weight::Medium, p.text, "Wi-Fi \u00b7 15 medium"},
      {14.5f, Weight::Medium, p.text, "Ethernet 2 \u00b7 14.5 medium"},
      {14, Weight::Medium, p.up, "\u2191 640 kbit/s 14 medium"},
      {13.5f, Weight::Medium, p.text, "steam.exe 13.5 medium"},
      {13, Weight::Regular, p.text2, "\u201cQuoted\u201d and \u2018single\u2019 13 regular"},
      {12, Weight::Regular, p.muted, "12 regular: 0123456789 KB MB GB"},
      {11.5f, Weight::Medium, p.muted, "11.5 medium: 1.21 GB used of 5 GB"},
  };
  for (const Line& l : lines) {
    float lh = t.LineHeight(l.weight, l.size);
    t.DrawLabel(c, {r.x + 16, y, r.w - 32, lh}, l.text, {l.size, l.weight, l.color});
    y += lh + 1;
  }
  y += 4;
  t.DrawLabel(c, {r.x + 16, y, 180, 18}, "A label far too long for its place is cut", {13, Weight::Regular, p.text2});
  t.DrawLabel(c, {r.x + 16, y, r.w - 32, 18}, "right", {13, Weight::Medium, p.muted}, Align::Right);
  y += 26;
  t.DrawParagraph(c, {r.x + 16, y, r.w - 32, r.Bottom() - y - 12},
                  "A paragraph wraps at spaces to the width of its box, and keeps going on the next "
                  "line; a word too long for a line, like Supercalifragilisticexpialidocious, breaks.",
                  {12, Weight::Regular, p.text2});
}

void controlsCard(Ui& ui, const Rect& r, GalleryState& st) {
  const Palette& p = ui.Pal();
  Box(ui, r, 12, p.line, p.card);
  cardTitle(ui, r, "Controls");
  float x = r.x + 16, y = r.y + 42;
  Rect chip = Chip(ui, {x, y}, "Running", p.onAccent, p.good);
  chip = Chip(ui, {chip.Right() + 6, y}, "Wi-Fi", p.text2, p.raised);
  chip = Chip(ui, {chip.Right() + 6, y}, "Default", p.accent, WithAlpha(p.accent, 40));
  Chip(ui, {chip.Right() + 6, y}, "No internet", p.bad, WithAlpha(p.bad, 36));
  y += 34;
  float bx = x;
  if (Button(ui, MakeId("btn.normal"), {bx, y}, "Normal", ButtonKind::Normal, false)) ++st.clicks;
  bx += ButtonWidth(ui, "Normal", false) + 8;
  if (Button(ui, MakeId("btn.primary"), {bx, y}, "Primary", ButtonKind::Primary, false)) st.busy = !st.busy;
  bx += ButtonWidth(ui, "Primary", false) + 8;
  Button(ui, MakeId("btn.danger"), {bx, y}, "Danger", ButtonKind::Danger, false);
  bx += ButtonWidth(ui, "Danger", false) + 8;
  Button(ui, MakeId("btn.busy"), {bx, y}, "Busy", ButtonKind::Normal, true);
  y += 48;
  ui.TickBox(MakeId("tick.a"), {x, y, 200, 24}, "Start with Windows", st.tickA);
  ui.TickBox(MakeId("tick.b"), {x + 200, y, 200, 24}, "Reduce motion", st.tickB);
  ui.SetReducedMotion(st.tickB);
  y += 32;
  const std::string_view options[] = {"Automatic", "Wi-Fi", "Ethernet"};
  ui.RadioGroup(MakeId("radio"), {x, y, 180, 78}, options, st.radio, 26);
  // A number field beside the radios: only digits and the point get in.
  Rect field{x + 200, y + 2, r.Right() - 16 - (x + 200), 36};
  ui.TextField(MakeId("field"), field, st.field, "0123456789.", "Mbit/s");
  Rect hint{field.x, field.Bottom() + 6, field.w, 18};
  ui.Fonts().DrawLabel(ui.Draw(), hint, "Speed cap in Mbit/s", {12, Weight::Regular, p.muted});
  Interaction tipOwner = ui.ClickArea(MakeId("tip.owner"), hint, false);
  ui.Tooltip(MakeId("tip.owner"), tipOwner.hovered, "Leave empty for no cap", {hint.Right(), hint.Bottom()});
  y += 90;
  // The scrolling list of programs.
  Rect list{x, y, r.w - 32, r.Bottom() - y - 14};
  Box(ui, list, 10, p.line, p.bg);
  Rect inner = list.Inset(1);
  constexpr int Rows = 40;
  constexpr float RowH = 36;
  ui.BeginScroll(MakeId("list"), inner, st.list, Rows * RowH);
  for (int i = 0; i < Rows; ++i) {
    Rect row{inner.x, inner.y + float(i) * RowH, inner.w, RowH};
    // Every row takes its click area, so that Tab reaches it; only those in view are drawn.
    Interaction in = ui.ClickArea(ChildId(MakeId("list.row"), uint64_t(i)), row);
    if (row.Bottom() < inner.y + st.list.offset || row.y > inner.Bottom() + st.list.offset) continue;
    if (in.hovered) ui.Draw().FillRect(row, p.hover);
    ui.FocusRing(ChildId(MakeId("list.row"), uint64_t(i)), row.Inset(4, 3, 12, 3), 6);
    static const char* const names[] = {"firefox.exe", "steam.exe", "  obs64.exe", "", "Discord.exe", "curl.exe"};
    std::string name = names[i % 6];
    Avatar(ui, {row.x + 8, row.y + 6}, 24, name, i % 6 == 1 ? &sampleIcon() : nullptr);
    std::string label = (name.empty() ? std::string("(unidentified)") : name) + "  #" + std::to_string(i + 1);
    ui.Fonts().DrawLabel(ui.Draw(), {row.x + 42, row.y, row.w - 160, RowH}, label, {13, Weight::Medium, p.text});
    Bar(ui, {row.Right() - 108, row.y + 15, 92, 6}, i % 3 ? p.down : p.up, float((i * 37) % 100) / 100.0f);
  }
  ui.EndScroll();
  if (st.pinnedTooltip) {
    // The same box the tooltip shows after a rest, drawn at once so the gallery always shows it.
    const TextStyle ts{12, Weight::Medium, p.bg};
    float w = ui.Fonts().Measure("Tooltip after 450 ms", ts.weight, ts.size) + 16;
    Rect tip{r.Right() - 16 - w, r.y + 12, w, ui.Fonts().LineHeight(ts.weight, ts.size) + 8};
    ui.Draw().FillRect(tip, p.text, Radii::All(6));
    ui.Fonts().DrawLabel(ui.Draw(), tip.Inset(8, 4, 8, 4), "Tooltip after 450 ms", ts);
  }
}

void figuresCard(Ui& ui, const Rect& r) {
  const Palette& p = ui.Pal();
  Box(ui, r, 12, p.line, p.card);
  cardTitle(ui, r, "Figures");
  Canvas& c = ui.Draw();
  float x = r.x + 16, w = r.w - 32, y = r.y + 44;
  Bar(ui, {x, y, w, 8}, p.down, 0.62f);
  Bar(ui, {x, y + 14, w, 8}, p.up, 0.18f);
  Bar(ui, {x, y + 28, w, 8}, p.warn, 0.85f);
  Bar(ui, {x, y + 42, w, 8}, p.bad, 1.0f);
  y += 62;
  std::vector<float> down, up;
  for (int i = 0; i < 60; ++i) {
    down.push_back(400 + 300 * std::sin(float(i) * 0.25f) + 150 * std::sin(float(i) * 0.9f));
    up.push_back(120 + 80 * std::cos(float(i) * 0.18f));
  }
  Rect spark{x, y, w, 70};
  c.FillRect(spark, p.bg, Radii::All(8));
  c.PushClip(spark, Radii::All(8));
  Sparkline(ui, spark, down, up, 100);
  c.PopClip();
  y += 82;
  Spinner(ui, {x + 12, y + 12}, 24, p.accent);
  Spinner(ui, {x + 48, y + 12}, 16, p.warn);
  BusyBar(ui, {x + 72, y + 9, w - 72, 6}, p.accent);
  y += 34;
  Skeleton(ui, {x, y, w * 0.7f, 14});
  Skeleton(ui, {x, y + 20, w, 14});
  y += 46;
  // Shapes: circles, a stroked curve, a rounded clip and a group at half opacity.
  c.FillCircle({x + 14, y + 14}, 14, p.good);
  c.FillCircle({x + 28, y + 14}, 10, WithAlpha(p.bad, 160));
  Path curve;
  curve.MoveTo({x + 56, y + 26}).CubicTo({x + 70, y - 8}, {x + 92, y + 40}, {x + 110, y + 4});
  c.StrokePath(curve, p.warn, 3, Cap::Round);
  Path tri;
  tri.MoveTo({x + 124, y + 28}).LineTo({x + 140, y}).LineTo({x + 156, y + 28}).Close();
  c.FillPath(tri, p.accent);
  c.PushGroup(0.5f, {0, 0});
  c.FillRect({x + 168, y, 40, 28}, p.text, Radii{12, 2, 12, 2});
  c.FillCircle({x + 208, y + 14}, 12, p.up);
  c.PopGroup();
  y += 40;
  Avatar(ui, {x, y}, 40, "steam", &sampleIcon());
  Avatar(ui, {x + 48, y}, 40, "  obs64", nullptr);
  Avatar(ui, {x + 96, y}, 40, "", nullptr);
  c.PushClip({x + 150, y, 40, 40}, Radii::All(20));
  c.DrawImage(sampleIcon(), {x + 150, y, 40, 40});
  c.PopClip();
  c.DrawImage(sampleIcon(), {x + 198, y, 64, 40});
}

}  // namespace

void DrawGallery(Ui& ui, GalleryState& st) {
  ui.SetPalette(st.palette);
  const Palette& p = ui.Pal();
  Canvas& c = ui.Draw();
  Rect all{0, 0, float(c.Target().width) / c.Scale(), float(c.Target().height) / c.Scale()};
  c.Clear(p.bg);
  Rect body = all.Inset(16);
  const Item rows[] = {Fixed(40), Flex()};
  std::vector<Rect> parts = Column(body, rows, 12);
  ui.Fonts().DrawLabel(c, parts[0], "uikit gallery", {20, Weight::Bold, p.text});
  ui.Fonts().DrawLabel(c, parts[0], std::string(p.name) + " palette", {13, Weight::Medium, p.text2}, Align::Right);
  const Item cols[] = {Flex(1), Flex(1.15f), Flex(1)};
  std::vector<Rect> cards = Row(parts[1], cols, 12);
  textCard(ui, cards[0]);
  controlsCard(ui, cards[1], st);
  figuresCard(ui, cards[2]);
}

}  // namespace lc::uikit
