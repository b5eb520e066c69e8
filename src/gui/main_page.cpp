#include "gui/main_page.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "brand/logo.h"
#include "gui/editor_page.h"
#include "gui/format.h"
#include "gui/motion.h"
#include "gui/settings_page.h"
#include "gui/usage_page.h"
#include "gui/widgets.h"
#include "uikit/layout.h"

namespace lc::gui {

namespace {

using uikit::HAlign;
using uikit::Rect;
using uikit::VAlign;
using uikit::Weight;

const std::string Down = "\u2193 ", Up = "\u2191 ";

// Least full scales of the curves, bytes per second.
constexpr float NetLeastScale = 200000;
constexpr float AdapterLeastScale = 500000;
constexpr float AppLeastScale = 50000;
// The rate bars' scale is at least this, bytes per second.
constexpr float BarLeastDown = 100000, BarLeastUp = 50000;

// Heights of the lines of text, dp.
constexpr float HeaderH = 56;
// An adapter card: inset, name, gap, info line, gap, rates, gap, curve, gap, today, month, inset.
constexpr float CardNameH = 20, CardInfoH = 18, CardRatesH = 18, CardCurveH = 46, CardDayH = 16;
constexpr float AdapterCardH =
    14 + CardNameH + 2 + CardInfoH + 10 + CardRatesH + 8 + CardCurveH + 8 + CardDayH + 2 + CardDayH + 14;
// The applications card's heading and its column headings.
constexpr float AppsHeadH = 16 + 36 + 6, ColumnsH = 4 + 14 + 6;
// The program rows: the name, the rule chip's line, the limit line.
constexpr float RowNameH = 18, RowLimitH = 16;
// Room at the right of the rows for the list's scroll bar.
constexpr float ScrollRoom = 10;

// Column widths of the applications card, dp.
constexpr float CurveCol = 144, DownCol = 128, UpCol = 112, DataCol = 136;

// The side panel's width and its content's.
constexpr float PanelW = 388, PanelContentW = 372;

std::array<float, HistoryLen> toFloats(const Series& s) {
  std::array<float, HistoryLen> out{};
  std::transform(s.begin(), s.end(), out.begin(), [](double v) { return float(v); });
  return out;
}

// A number in its shortest decimal form: 20, 2.5.
std::string shortest(double x) { return fmt::format("{}", x); }

void label(uikit::Ui& ui, const Rect& r, std::string_view s, float size, Weight w, Color c,
           uikit::Align a = uikit::Align::Left) {
  ui.Fonts().DrawLabel(ui.Draw(), r, s, {size, w, c}, a);
}

// A chip no wider than maxW at the top left corner; returns its rectangle.
Rect chip(uikit::Ui& ui, uikit::Point at, std::string_view text, Color fg, Color bg, float maxW) {
  uikit::Point size = ChipSize(ui, text);
  if (size.x <= maxW) return Chip(ui, at, text, fg, bg);
  Rect r{at.x, at.y, std::max(0.0f, maxW), size.y};
  if (r.w < size.y) return r;
  ui.Draw().FillRect(r, bg, uikit::Radii::All(r.h / 2));
  label(ui, r.Inset(9, 2, 9, 2), text, 11.5f, Weight::Medium, fg);
  return r;
}

float chipH(uikit::Ui& ui) { return ChipSize(ui, "X").y; }

// The logo at r's size, drawn anew only when the pixel size changes.
void logo(uikit::Ui& ui, UiState& u, const Rect& r) {
  int px = int(std::lround(r.w * ui.Draw().Scale()));
  if (px != u.logoPx) {
    brand::Image img = brand::Render(px);
    u.logo = uikit::Image::FromRgba(img.size, img.size, img.rgba);
    u.logoPx = px;
  }
  if (u.logoPx > 0) ui.Draw().DrawImage(u.logo, r);
}

// --- header ---

void header(uikit::Ui& ui, UiState& u, const View& v, const Rect& r, PageClicks& clicks) {
  const Palette& p = Pal();
  const bool curve = HeaderCurve(r.w);
  const bool busy = !u.busy.empty();
  const bool on = v.Routing();

  const std::string_view pageText = u.pageUsage ? "Overview" : "Usage";
  const Glyph pageIcon = u.pageUsage ? Glyph::Overview : Glyph::Usage;
  const std::string_view themeText = p.name;
  const Glyph themeIcon = p.light ? Glyph::Light : Glyph::Dark;
  const std::string_view svcText = busy ? std::string_view(u.busy) : on ? "Stop" : "Start";
  const Glyph svcIcon = on ? Glyph::Stop : Glyph::Start;
  const BtnKind svcKind = on ? BtnKind::Normal : BtnKind::Primary;

  const float pageW = BtnWidth(ui, pageText, pageIcon, false), themeW = BtnWidth(ui, themeText, themeIcon, false),
              setW = BtnWidth(ui, "Settings", Glyph::Settings, false), svcW = BtnWidth(ui, svcText, svcIcon, busy);
  const uikit::Item items[] = {uikit::Fixed(46),
                               uikit::Fixed(13),
                               uikit::Flex(),
                               uikit::Fixed(curve ? 190 : 0),
                               uikit::Fixed(curve ? 20 : 0),
                               uikit::Fixed(150),
                               uikit::Fixed(20),
                               uikit::Fixed(pageW),
                               uikit::Fixed(8),
                               uikit::Fixed(themeW),
                               uikit::Fixed(8),
                               uikit::Fixed(setW),
                               uikit::Fixed(8),
                               uikit::Fixed(svcW)};
  std::vector<Rect> cols = uikit::Row(r, items);
  logo(ui, u, uikit::Place(cols[0], 46, 46, HAlign::Left, VAlign::Center));

  // Title and state line.
  const float titleH = 26, lineH = 18, gap = 10;
  Rect text = uikit::Place(cols[2], cols[2].w, titleH + gap + lineH, HAlign::Left, VAlign::Center);
  label(ui, {text.x, text.y, text.w, titleH}, "Lanecaster", 22, Weight::Bold, p.text);
  Rect line{text.x, text.y + titleH + gap, text.w, lineH};
  Color dot = on ? p.good : p.muted;
  std::string state = on ? "Running" : "Stopped";
  if (busy) {
    dot = WithAlpha(p.warn, int(std::lround(90 + 165 * Pulse(ui))));
    state = u.busy;
  }
  if (v.Demo) state += " \u00b7 demo data";
  Dot(ui, {line.x + 4, line.y + lineH / 2}, 8, dot);
  label(ui, {line.x + 15, line.y, line.w - 15, lineH}, state, 13, Weight::Regular, p.text2);

  if (curve) {
    const std::array<float, HistoryLen> down = toFloats(v.NetDown), up = toFloats(v.NetUp);
    Sparkline(ui, uikit::Place(cols[3], 190, 38, HAlign::Left, VAlign::Center), down, up, NetLeastScale);
  }

  const Anim total = Ease(ui, "total", float(v.TotalDown), float(v.TotalUp));
  Rect rates = uikit::Place(cols[5], 150, 44, HAlign::Right, VAlign::Center);
  label(ui, {rates.x, rates.y, rates.w, 22}, Down + FmtRate(total.down), 15, Weight::Medium, p.down,
        uikit::Align::Right);
  label(ui, {rates.x, rates.y + 22, rates.w, 22}, Up + FmtRate(total.up), 15, Weight::Medium, p.up,
        uikit::Align::Right);

  const float by = r.y + (r.h - 36) / 2;
  clicks.usage = Btn(ui, "btn:usage", {cols[7].x, by}, pageText, pageIcon, BtnKind::Normal, false);
  clicks.theme = Btn(ui, "btn:theme", {cols[9].x, by}, themeText, themeIcon, BtnKind::Normal, false);
  clicks.settings = Btn(ui, "btn:settings", {cols[11].x, by}, "Settings", Glyph::Settings, BtnKind::Normal, false);
  clicks.service = Btn(ui, "btn:service", {cols[13].x, by}, svcText, svcIcon, svcKind, busy);
}

// --- adapter cards ---

void adapterCard(uikit::Ui& ui, const View& v, const AdapterRow& a, const Rect& r, PageClicks& clicks) {
  const Palette& p = Pal();
  const bool isDefault = EqualFold(a.Name, v.Default);
  Box(ui, r, 14, isDefault ? WithAlpha(p.accent, 160) : p.line, p.card);
  const Rect in = r.Inset(16, 14, 16, 14);
  float y = in.y;

  // Name and the kind or state chip.
  ChipLook kind = AdapterChip(a, p);
  uikit::Point ks = ChipSize(ui, kind.text);
  Chip(ui, {in.Right() - ks.x, y + (CardNameH - ks.y) / 2}, kind.text, kind.color, WithAlpha(kind.color, 38));
  label(ui, {in.x, y, in.w - ks.x - 8, CardNameH}, a.Name, 15, Weight::SemiBold, p.text);
  y += CardNameH + 2;

  // Address, latency and limit; the default chip.
  const std::string defText = isDefault ? "DEFAULT" : "Make default";
  uikit::Point ds = ChipSize(ui, defText);
  Rect defR{in.Right() - ds.x, y + (CardInfoH - ds.y) / 2, ds.x, ds.y};
  const std::string key = "def:" + ToLower(a.Name);
  uikit::Interaction di = ui.ClickArea(uikit::MakeId(key), defR);
  Color dc = isDefault || di.hovered ? p.accent : p.muted;
  Chip(ui, {defR.x, defR.y}, defText, dc, WithAlpha(dc, isDefault ? 38 : 26));
  ui.FocusRing(uikit::MakeId(key), defR, defR.h / 2);
  if (di.clicked) clicks.defaultChip = a.Name;
  label(ui, {in.x, y, in.w - ds.x - 8, CardInfoH}, AdapterInfo(v, a), 12, Weight::Regular, p.muted);
  y += CardInfoH + 10;

  // Eased rates in two halves.
  const Anim rate = Ease(ui, "ad:" + a.Name, float(a.Down), float(a.Up));
  label(ui, {in.x, y, in.w / 2, CardRatesH}, Down + FmtRate(rate.down), 14, Weight::Medium, p.down);
  label(ui, {in.x + in.w / 2, y, in.w / 2, CardRatesH}, Up + FmtRate(rate.up), 14, Weight::Medium, p.up);
  y += CardRatesH + 8;

  const std::array<float, HistoryLen> down = toFloats(a.DownSeries), up = toFloats(a.UpSeries);
  Sparkline(ui, {in.x, y, in.w, CardCurveH}, down, up, AdapterLeastScale);
  y += CardCurveH + 8;

  auto bytes = [](const usage::Bytes& b) {
    return FmtBytes(uint64_t(std::max<int64_t>(0, b.Down))) + "   \u2191 " +
           FmtBytes(uint64_t(std::max<int64_t>(0, b.Up)));
  };
  label(ui, {in.x, y, in.w, CardDayH}, "Today   \u2193 " + bytes(a.Today), 12, Weight::Regular, p.text2);
  y += CardDayH + 2;
  label(ui, {in.x, y, in.w, CardDayH}, "Month   \u2193 " + bytes(a.Month), 12, Weight::Regular, p.muted);
}

void placeholderCard(uikit::Ui& ui, const Rect& r) {
  const Palette& p = Pal();
  Box(ui, r, 14, p.line, p.card);
  const Rect in = r.Inset(16, 14, 16, 14);
  float y = in.y;
  for (auto [frac, h, after] : {std::array<float, 3>{0.35f, 15, 8}, {0.25f, 11, 14}, {1, 46, 10}, {0.55f, 11, 0}}) {
    Skeleton(ui, {in.x, y, in.w * frac, h});
    y += h + after;
  }
}

// The adapter row; returns the height it took with its bottom margin.
float adapterRow(uikit::Ui& ui, const View& v, const Rect& r, PageClicks& clicks) {
  const size_t n = v.Adapters.empty() ? size_t(AdapterPlaceholders(v)) : v.Adapters.size();
  if (n == 0) return 0;
  const float w = (r.w - 12 * float(n - 1)) / float(n);
  for (size_t i = 0; i < n; ++i) {
    Rect card{r.x + float(i) * (w + 12), r.y, w, AdapterCardH};
    if (v.Adapters.empty()) {
      placeholderCard(ui, card);
    } else {
      adapterCard(ui, v, v.Adapters[i], card, clicks);
    }
  }
  return AdapterCardH + 14;
}

// --- applications ---

float rowHeight(uikit::Ui& ui, const AppRow& row) {
  float name = RowNameH + 4 + chipH(ui);
  if (row.Rule && (!SpeedCapText(*row.Rule).empty() || row.Rule->CapGB > 0)) name += 3 + RowLimitH;
  return 11 + std::max(40.0f, name) + 11;
}

// The limit line of a row at the top left of r.
void limitLine(uikit::Ui& ui, const AppRow& row, const Rect& r) {
  const Palette& p = Pal();
  float x = r.x;
  const std::string speed = SpeedCapText(*row.Rule);
  if (!speed.empty()) {
    float w = std::min(r.w, ui.Fonts().Measure(speed, Weight::Regular, 12));
    label(ui, {x, r.y, w + 1, RowLimitH}, speed, 12, Weight::Regular, p.text2);
    x += w + 14;
  }
  std::optional<CapLook> cap = DataCap(row, p);
  if (!cap) return;
  float w = std::min(std::max(0.0f, r.Right() - x - 64), ui.Fonts().Measure(cap->text, Weight::Regular, 12));
  label(ui, {x, r.y, w + 1, RowLimitH}, cap->text, 12, Weight::Regular, cap->color);
  x += w + 8;
  if (x + 56 > r.Right()) return;
  Rect bar{x, r.y + (RowLimitH - 4) / 2, 56, 4};
  ui.Draw().FillRect(bar, p.raised, uikit::Radii::All(2));
  float fill = bar.w * float(std::clamp(cap->fraction, 0.0, 1.0));
  if (fill > 0) ui.Draw().FillRect({bar.x, bar.y, std::max(fill, 4.0f), bar.h}, cap->color, uikit::Radii::All(2));
}

// A rate column: the eased rate over its bar, right-aligned; a placeholder while waiting.
void rateColumn(uikit::Ui& ui, const Rect& col, double rate, bool running, Color c, float scale, bool waiting) {
  const Palette& p = Pal();
  const float h = 18 + 6 + 4;
  const float y = col.y + (col.h - h) / 2;
  if (waiting) {
    Skeleton(ui, {col.Right() - col.w * 0.6f, y + 2.5f, col.w * 0.6f, 13});
  } else {
    Color tc = running && rate >= 100 ? c : p.muted;
    label(ui, {col.x, y, col.w, 18}, FmtRate(rate), 13.5f, Weight::Medium, tc, uikit::Align::Right);
  }
  float fraction = waiting ? 0 : float(rate / (scale < 1 ? 1 : scale));
  Bar(ui, {col.x + 6, y + 24, col.w - 6, 4}, WithAlpha(c, 208), fraction);
}

void appRow(uikit::Ui& ui, UiState& u, const View& v, const AppRow& row, const Rect& r, bool wide, Anim scale,
            bool last, PageClicks& clicks) {
  const Palette& p = Pal();
  const uikit::Id id = uikit::MakeId("row:" + row.Key);
  uikit::Interaction in = ui.ClickArea(id, r);
  if (in.clicked) clicks.row = row.Key;
  const float hover = Motion(ui, "rowh:" + row.Key, 0.14f, in.hovered ? 1 : 0);
  const bool open = u.panel == Panel::Editor && u.sel == row.Key;
  const float selected = Motion(ui, "rows:" + row.Key, 0.2f, open ? 1 : 0);
  if (hover * (1 - selected) > 0)
    ui.Draw().FillRect(r, WithAlpha(p.hover, int(std::lround(255 * hover * (1 - selected)))));
  if (selected > 0) ui.Draw().FillRect(r, WithAlpha(p.accent, int(std::lround(28 * selected))));
  if (!last) ui.Draw().FillRect({r.x + 18, r.Bottom() - 1, r.w - 36, 1}, WithAlpha(p.line, 144));
  ui.FocusRing(id, r.Inset(6, 6, 6 + ScrollRoom, 6), 8);

  const Rect in2 = r.Inset(18, 11, 18 + ScrollRoom, 11);
  const uikit::Item items[] = {uikit::Fixed(40),
                               uikit::Fixed(13),
                               uikit::Flex(),
                               uikit::Fixed(wide ? 128 : 0),
                               uikit::Fixed(wide ? 16 : 0),
                               uikit::Fixed(DownCol),
                               uikit::Fixed(UpCol),
                               uikit::Fixed(DataCol)};
  std::vector<Rect> cols = uikit::Row(in2, items);

  std::string path = row.Exe;
  if (path.empty() && u.set) {
    auto it = u.set->Seen.find(row.Key);
    if (it != u.set->Seen.end()) path = it->second;
  }
  Avatar(ui, *u.icons, {cols[0].x, in2.y + (in2.h - 40) / 2}, 40, row.Name, path);

  // Name, rule chip and status, limit line.
  const Rect nc = cols[2];
  const bool limits = row.Rule && (!SpeedCapText(*row.Rule).empty() || row.Rule->CapGB > 0);
  const float ch = chipH(ui);
  const float colH = RowNameH + 4 + ch + (limits ? 3 + RowLimitH : 0);
  float y = nc.y + (nc.h - colH) / 2;
  label(ui, {nc.x, y, nc.w, RowNameH}, row.Name, 14.5f, Weight::Medium, p.text);
  y += RowNameH + 4;
  float x = nc.x;
  if (row.Rule) {
    Rect c = chip(ui, {x, y}, "\u2192 " + row.Rule->DescribeWith(v.Default), p.accent, WithAlpha(p.accent, 36), nc.w);
    x = c.Right();
  }
  if (nc.w > 340) {
    label(ui, {x + 8, y, std::max(0.0f, nc.Right() - x - 8), ch}, StatusText(row), 12, Weight::Regular, p.muted);
  }
  y += ch;
  if (limits) limitLine(ui, row, {nc.x, y + 3, nc.w, RowLimitH});

  if (wide) {
    const std::array<float, HistoryLen> down = toFloats(row.DownSeries), up = toFloats(row.UpSeries);
    Sparkline(ui, uikit::Place(cols[3], 128, 34, HAlign::Left, VAlign::Center), down, up, AppLeastScale);
  }
  const Anim rate = Ease(ui, "app:" + row.Key, float(row.Down), float(row.Up));
  rateColumn(ui, cols[5], rate.down, row.Running, p.down, scale.down, u.waiting);
  rateColumn(ui, cols[6], rate.up, row.Running, p.up, scale.up, u.waiting);

  const Rect dc = cols[7];
  const float dh = 18 + 4 + 15;
  const float dy = dc.y + (dc.h - dh) / 2;
  auto total = [](const usage::Bytes& b) { return FmtBytes(uint64_t(std::max<int64_t>(0, b.Down + b.Up))); };
  label(ui, {dc.x, dy, dc.w, 18}, total(row.Today) + " today", 13.5f, Weight::Medium, p.text, uikit::Align::Right);
  label(ui, {dc.x, dy + 22, dc.w, 15}, total(row.Month) + " this month", 11.5f, Weight::Regular, p.muted,
        uikit::Align::Right);
}

void emptyState(uikit::Ui& ui, const Rect& r, PageClicks& clicks) {
  const Palette& p = Pal();
  const std::string_view text =
      "Add the apps you want to watch. You see their speed and data used, and can choose which adapters they use.";
  const float w = std::min(420.0f, r.w - 36);
  const float lh = ui.Fonts().LineHeight(Weight::Regular, 13);
  const float paraH = float(ui.Fonts().Wrap(text, Weight::Regular, 13, w).size()) * lh;
  const float h = 22 + 6 + paraH + 16 + 36;
  float y = r.y + std::max(0.0f, (r.h - h) / 2);
  label(ui, {r.x, y, r.w, 22}, "No apps selected yet", 16, Weight::SemiBold, p.text, uikit::Align::Center);
  y += 22 + 6;
  ui.Fonts().DrawParagraph(ui.Draw(), {r.x + (r.w - w) / 2, y, w, paraH}, text, {13, Weight::Regular, p.text2},
                           uikit::Align::Center);
  y += paraH + 16;
  const float bw = BtnWidth(ui, "Add your first app", Glyph::Add, false);
  if (Btn(ui, "btn:addfirst", {r.x + (r.w - bw) / 2, y}, "Add your first app", Glyph::Add, BtnKind::Primary, false)) {
    clicks.add = true;
  }
}

void appsCard(uikit::Ui& ui, UiState& u, const View& v, const Rect& r, PageClicks& clicks) {
  const Palette& p = Pal();
  Box(ui, r, 14, p.line, p.card);

  // Heading.
  const Rect head = Rect{r.x, r.y, r.w, AppsHeadH}.Inset(18, 16, 18, 6);
  const float titleW = ui.Fonts().Measure("Applications", Weight::SemiBold, 16);
  const float addW = BtnWidth(ui, "Add app", Glyph::Add, false);
  label(ui, {head.x, head.y, titleW + 1, head.h}, "Applications", 16, Weight::SemiBold, p.text);
  label(ui, {head.x + titleW + 10, head.y, std::max(0.0f, head.w - titleW - 10 - addW - 10), head.h}, CountText(v), 13,
        Weight::Regular, p.muted);
  clicks.add |= Btn(ui, "btn:add", {head.Right() - addW, head.y + (head.h - 36) / 2}, "Add app", Glyph::Add,
                    BtnKind::Normal, false);

  // Column headings.
  const bool wide = AppCurves(r.w);
  const Rect colsR = Rect{r.x, r.y + AppsHeadH, r.w, ColumnsH}.Inset(18, 4, 28, 6);
  const uikit::Item items[] = {uikit::Flex(), uikit::Fixed(wide ? CurveCol : 0), uikit::Fixed(DownCol),
                               uikit::Fixed(UpCol), uikit::Fixed(DataCol)};
  std::vector<Rect> cols = uikit::Row(colsR, items);
  auto heading = [&](const Rect& c, std::string_view s, uikit::Align a) {
    label(ui, c, s, 11.5f, Weight::Medium, p.muted, a);
  };
  heading(cols[0], "APP", uikit::Align::Left);
  if (wide) heading(cols[1], "LAST MINUTE", uikit::Align::Left);
  heading(cols[2], "DOWNLOAD", uikit::Align::Right);
  heading(cols[3], "UPLOAD", uikit::Align::Right);
  heading(cols[4], "DATA USED", uikit::Align::Right);

  const Rect list{r.x + 1, r.y + AppsHeadH + ColumnsH, r.w - 2, std::max(0.0f, r.h - AppsHeadH - ColumnsH - 8)};
  if (v.Apps.empty()) {
    emptyState(ui, list, clicks);
    return;
  }

  // The bars' scale follows the busiest row.
  float maxDown = BarLeastDown, maxUp = BarLeastUp;
  for (const AppRow& row : v.Apps) {
    maxDown = std::max(maxDown, float(row.Down));
    maxUp = std::max(maxUp, float(row.Up));
  }
  const Anim scale = Ease(ui, "scale", maxDown, maxUp);

  float content = 0;
  for (const AppRow& row : v.Apps) content += rowHeight(ui, row);
  ui.BeginScroll(uikit::MakeId("apps"), list, u.appsScroll, content);
  const Rect view = ui.Draw().ClipBounds();
  float y = list.y;
  for (size_t i = 0; i < v.Apps.size(); ++i) {
    const AppRow& row = v.Apps[i];
    const float h = rowHeight(ui, row);
    Rect rr{list.x, y, list.w, h};
    if (rr.Bottom() >= view.y && rr.y <= view.Bottom()) {
      appRow(ui, u, v, row, rr, wide, scale, i + 1 == v.Apps.size(), clicks);
    } else {
      // Out of sight: only the click area, so that Tab still reaches the row.
      if (ui.ClickArea(uikit::MakeId("row:" + row.Key), rr).clicked) clicks.row = row.Key;
    }
    y += h;
  }
  ui.EndScroll();
}

// --- side panel ---

// The panel's content: its heading and close button over the place where the rule editor and
// the settings draw. While closing it shows what was open and takes no input.
void panelContent(uikit::Ui& ui, UiState& u, const View& v, const Rect& r, Panel panel, bool live, PageClicks& clicks) {
  if (panel == Panel::Editor) {
    DrawEditor(ui, u, v, r, live, clicks.close);
  } else {
    DrawSettings(ui, u, v, r, live, clicks.close);
  }
}

void sidePanel(uikit::Ui& ui, UiState& u, const View& v, const Rect& r, float motion, PageClicks& clicks) {
  const bool live = u.panel != Panel::None;
  const Panel shown = live ? u.panel : u.outPanel;
  const std::string& sel = live ? u.sel : u.outSel;
  if (shown == Panel::None || r.w <= 0) return;
  // Other content while fully open fades in; anything else shows at once.
  const std::string ident = (shown == Panel::Editor ? "editor:" : "settings:") + sel;
  if (live && u.panelSel != ident) {
    if (u.panelSel && motion >= 0.99f) Restart(ui, "panelSwap");
    u.panelSel = ident;
  }
  const float swap = live ? Appear(ui, "panelSwap", 0.2f) : 1;
  ui.Draw().PushClip(r);
  {
    Fade fade(ui, std::min(motion, swap), 8 * (1 - swap));
    panelContent(ui, u, v, {r.Right() - PanelContentW, r.y, PanelContentW, r.h}, shown, live, clicks);
  }
  ui.Draw().PopClip();
}

}  // namespace

int AdapterPlaceholders(const View& v) { return v.Adapters.empty() && v.Waiting ? 2 : 0; }

ChipLook AdapterChip(const AdapterRow& a, const Palette& p) {
  if (a.Kind == "virtual/VPN") return {"VPN", p.accent};
  if (a.Kind == "local network") return {"local only", p.text2};
  if (!a.Present) return {"disconnected", p.text2};
  if (a.State == "up") return {"online", p.good};
  if (a.State == "no internet") return {"no internet", p.bad};
  if (!a.State.empty()) return {"checking", p.warn};
  return {"available", p.text2};
}

std::string AdapterInfo(const View& v, const AdapterRow& a) {
  std::string s = a.IP;
  if (a.Latency >= 1) s += fmt::format("  \u00b7  {:.0f} ms", a.Latency);
  links::Speed lim = v.AdapterLimit(a.Name);
  if (lim.Down > 0 || lim.Up > 0) s += "  \u00b7  limit " + links::String(lim);
  return s;
}

std::string CountText(const View& v) {
  size_t running = size_t(std::count_if(v.Apps.begin(), v.Apps.end(), [](const AppRow& r) { return r.Running; }));
  return fmt::format("{} selected \u00b7 {} running", v.Apps.size(), running);
}

std::string StatusText(const AppRow& r) {
  if (!r.Running) return "not running";
  if (!r.Via.empty()) {
    std::string s = "using ";
    for (size_t i = 0; i < r.Via.size(); ++i) s += (i ? ", " : "") + r.Via[i];
    return s;
  }
  return r.OpenOnly ? "open, nothing routed yet" : "";
}

std::string SpeedCapText(const policy::Rule& r) {
  if (r.LimitDown > 0 && r.LimitUp > 0) {
    return "Limit \u2193 " + shortest(r.LimitDown) + " \u2191 " + shortest(r.LimitUp) + " Mbit/s";
  }
  if (r.LimitDown > 0) return "Limit \u2193 " + shortest(r.LimitDown) + " Mbit/s";
  if (r.LimitUp > 0) return "Limit \u2191 " + shortest(r.LimitUp) + " Mbit/s";
  return "";
}

std::optional<CapLook> DataCap(const AppRow& r, const Palette& p) {
  if (!r.Rule || !(r.Rule->CapGB > 0)) return std::nullopt;
  CapLook c;
  c.fraction = double(r.CapUsed) / (r.Rule->CapGB * double(policy::BytesPerGB));
  c.color = CapColor(p, c.fraction);
  c.text = "Cap " + FmtBytes(uint64_t(std::max<int64_t>(0, r.CapUsed))) + " of " + shortest(r.Rule->CapGB) + " GB " +
           (r.Rule->CapPer == "day" ? "today" : "this month");
  return c;
}

void DrawPage(uikit::Ui& ui, UiState& u, const View& v, const Rect& window, PageClicks& clicks) {
  const Rect page = window.Inset(20, 18, 20, 18);
  header(ui, u, v, {page.x, page.y, page.w, HeaderH}, clicks);
  const float strip = DrawNotices(ui, u, {page.x, page.y + HeaderH, page.w, 0});
  const uikit::Item parts[] = {uikit::Fixed(HeaderH + strip), uikit::Fixed(16), uikit::Flex()};
  std::vector<Rect> rows = uikit::Column(page, parts);

  // The main area and, while it is open or sliding, the side panel.
  const float motion = Motion(ui, "panel", 0.2f, u.panel != Panel::None ? 1 : 0);
  if (u.panel == Panel::None && motion <= 0) {
    u.outPanel = Panel::None;
    u.outSel.clear();
    u.panelSel.reset();
  }
  const float panelW = PanelW * motion;
  const uikit::Item split[] = {uikit::Flex(), uikit::Fixed(panelW)};
  std::vector<Rect> area = uikit::Row(rows[2], split);

  // Switching pages fades the new one in from 10 dp lower.
  if (u.lastPageUsage && *u.lastPageUsage != u.pageUsage) Restart(ui, "page");
  u.lastPageUsage = u.pageUsage;
  const float appear = Appear(ui, "page", 0.2f);
  {
    Fade fade(ui, appear, 10 * (1 - appear));
    Rect main = area[0];
    if (u.pageUsage) {
      DrawUsage(ui, u, main);
    } else {
      float used = adapterRow(ui, v, main, clicks);
      appsCard(ui, u, v, main.Inset(0, used, 0, 0), clicks);
    }
  }
  sidePanel(ui, u, v, area[1], motion, clicks);
}

void DrawToast(uikit::Ui& ui, UiState& u, const Rect& window) {
  const double left = u.toastUntil - ui.Now();
  if (u.toast.empty() || left <= 0) return;
  const Palette& p = Pal();
  const float appear = Appear(ui, "toast", 0.2f);
  float opacity = appear;
  if (left < 0.25) {
    opacity = std::min(opacity, float(left / 0.25));
    ui.SetMoving();
  }
  const float textW = ui.Fonts().Measure(u.toast, Weight::Medium, 13);
  const float w = std::min(window.w - 40, textW + 36);
  const float h = ui.Fonts().LineHeight(Weight::Medium, 13) + 20;
  Rect box{window.x + (window.w - w) / 2, window.Bottom() - 22 - h, w, h};
  const Color c = u.toastBad ? p.bad : p.text;
  {
    Fade fade(ui, opacity, 14 * (1 - appear));
    Box(ui, box, 10, WithAlpha(u.toastBad ? p.bad : p.text, 144), p.raised);
    label(ui, box.Inset(18, 10, 18, 10), u.toast, 13, Weight::Medium, c);
  }
}

}  // namespace lc::gui
