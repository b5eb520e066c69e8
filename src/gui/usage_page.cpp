#include "gui/usage_page.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "base/file.h"
#include "gui/demo.h"
#include "gui/files.h"
#include "gui/format.h"
#include "gui/motion.h"
#include "gui/palette.h"
#include "gui/ui.h"
#include "gui/widgets.h"

namespace lc::gui {

namespace {

using uikit::Rect;
using uikit::Weight;

constexpr double HistoryFor = 3;  // seconds a read of usage.json is kept
constexpr float NumCol = 100, ShareW = 130;
constexpr float ScrollRoom = 12;  // room at the right of the rows for the scroll bar

std::string ymd(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

std::string bytes(int64_t n) { return FmtBytes(uint64_t(std::max<int64_t>(0, n))); }

// A CSV field, quoted when it holds a comma, a quote or a line break, or begins with a space.
void field(std::string& out, std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos && !s.starts_with(' ')) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

const usage::History& history(uikit::Ui& ui, UiState& u) {
  UsageUI& g = u.usage;
  if (u.demo) {
    if (!g.demo) g.demo = std::make_shared<const usage::History>(DemoHistory(u.m->Now()));
    return *g.demo;
  }
  bool reading = false;
  {
    std::lock_guard lock(g.arrived->mu);
    if (g.arrived->read) g.hist = std::move(g.arrived->read);
    reading = g.arrived->reading;
    // A busy history is a large file: it is read on a task of its own, and the page shows the last
    // read (nothing before the first) until the next one arrives.
    if (!reading && (!g.at || ui.Now() - *g.at > HistoryFor)) g.arrived->reading = true;
  }
  if (!reading && (!g.at || ui.Now() - *g.at > HistoryFor)) {
    g.at = ui.Now();
    // The last task has finished its read: joining it waits at most for its wake-up call.
    g.reader = std::jthread([path = PathFromUtf8(u.m->UsagePath()), box = g.arrived, wake = u.invalidate] {
      auto read = std::make_shared<const usage::History>(usage::ReadHistory(path));
      {
        std::lock_guard lock(box->mu);
        box->read = std::move(read);
        box->reading = false;
      }
      if (wake) wake();
    });
  }
  static const usage::History none;
  return g.hist ? *g.hist : none;
}

void startExport(uikit::Ui& ui, UiState& u) {
  UsageUI& g = u.usage;
  const Time now = u.m->Now();
  const DayRange range = PeriodRange(g.period, now);
  std::vector<usage::Row> rows = history(ui, u).Rows(range.first, range.last);
  const std::string proposed = "Lanecaster-usage-" + PeriodRange("today", now).last + ".csv";
  g.saving = true;
  g.task = std::jthread([rows = std::move(rows), proposed, box = g.done, wake = u.invalidate] {
    ExportResult res;
    Result<std::string> path = SaveFile(proposed, "Export usage");
    if (!path) {
      res.err = path.error().message;
    } else if (!path->empty()) {
      res.path = *path;
      res.rows = rows.size();
      if (Error e = WriteUsageCSV(*path, rows)) res.err = e.message;
    }
    {
      std::lock_guard lock(box->mu);
      box->result = std::move(res);
    }
    if (wake) wake();
  });
}

void tabs(uikit::Ui& ui, UiState& u, float x, float y) {
  const Palette& p = Pal();
  UsageUI& g = u.usage;
  const float h = ui.Fonts().LineHeight(Weight::Medium, 13) + 14;
  float w = 8;
  std::array<float, Periods.size()> widths{};
  for (size_t i = 0; i < Periods.size(); ++i) {
    widths[i] = ui.Fonts().Measure(Periods[i].label, Weight::Medium, 13) + 30;
    w += widths[i];
  }
  const Rect track{x, y, w, h + 8};
  ui.Draw().FillRect(track, p.raised, uikit::Radii::All(track.h / 2));
  // The chosen tab's pill, sliding.
  float tx = x + 4;
  for (size_t i = 0; i < Periods.size(); ++i) {
    if (Periods[i].key == g.period) {
      const float px = Motion(ui, "tab:x", 0.2f, tx - x), pw = Motion(ui, "tab:w", 0.2f, widths[i]);
      ui.Draw().FillRect({x + px, y + 4, pw, h}, WithAlpha(p.accent, 42), uikit::Radii::All(h / 2));
    }
    tx += widths[i];
  }
  tx = x + 4;
  for (size_t i = 0; i < Periods.size(); ++i) {
    const Period& per = Periods[i];
    const Rect r{tx, y + 4, widths[i], h};
    const std::string key = "tab:" + std::string(per.key);
    uikit::Interaction in = ui.ClickArea(uikit::MakeId(key), r);
    const float hover = Motion(ui, "tabh:" + std::string(per.key), 0.14f, in.hovered ? 1 : 0);
    const bool on = per.key == g.period;
    ui.Fonts().DrawLabel(ui.Draw(), r, per.label,
                         {13, Weight::Medium, on ? p.accent : uikit::Mix(p.text2, p.text, hover)},
                         uikit::Align::Center);
    ui.FocusRing(uikit::MakeId(key), r, h / 2);
    if (in.clicked) g.period = std::string(per.key);
    tx += widths[i];
  }
}

void row(uikit::Ui& ui, UiState& u, const usage::AppTotal& a, const Rect& r, int64_t largest) {
  const Palette& p = Pal();
  const Rect in = r.Inset(0, 10, 0, 11);
  std::string path = a.Exe;
  Avatar(ui, *u.icons, {in.x, in.y + (in.h - 28) / 2}, 28, a.Name.empty() ? "?" : a.Name, path);
  const float nameX = in.x + 28 + 12;
  const float numsX = in.Right() - 3 * NumCol - 16 - ShareW;
  const float nameW = std::max(0.0f, numsX - nameX - 8);
  std::vector<std::pair<std::string, int64_t>> via;
  for (const auto& [name, b] : a.Via) via.emplace_back(name, b.Total());
  std::ranges::stable_sort(via, [](const auto& x, const auto& y) { return x.second > y.second; });
  std::string adapters;
  for (size_t i = 0; i < via.size(); ++i) adapters += (i ? " \u00b7 " : "") + via[i].first;
  const float top = in.y + (in.h - 36) / 2;
  ui.Fonts().DrawLabel(ui.Draw(), {nameX, top, nameW, 19}, a.Name.empty() ? "(unidentified)" : a.Name,
                       {14, Weight::Medium, p.text});
  ui.Fonts().DrawLabel(ui.Draw(), {nameX, top + 20, nameW, 16}, adapters, {11.5f, Weight::Regular, p.muted});
  float x = numsX;
  const float cy = in.y, ch = in.h;
  ui.Fonts().DrawLabel(ui.Draw(), {x, cy, NumCol, ch}, bytes(a.Total.Down), {13, Weight::Regular, p.down},
                       uikit::Align::Right);
  x += NumCol;
  ui.Fonts().DrawLabel(ui.Draw(), {x, cy, NumCol, ch}, bytes(a.Total.Up), {13, Weight::Regular, p.up},
                       uikit::Align::Right);
  x += NumCol;
  ui.Fonts().DrawLabel(ui.Draw(), {x, cy, NumCol, ch}, bytes(a.Total.Total()), {13, Weight::Medium, p.text},
                       uikit::Align::Right);
  x += NumCol + 16;
  const Rect bar{x, in.y + (in.h - 6) / 2, ShareW, 6};
  ui.Draw().FillRect(bar, p.raised, uikit::Radii::All(3));
  if (largest >= 1 && a.Total.Total() > 0) {
    const float w = std::max(6.0f, ShareW * float(double(a.Total.Total()) / double(largest)));
    ui.Draw().FillRect({bar.x, bar.y, std::min(w, ShareW), 6}, p.accent, uikit::Radii::All(3));
  }
  ui.Draw().FillRect({r.x, r.Bottom() - 1, r.w, 1}, p.line);
}

}  // namespace

DayRange PeriodRange(std::string_view key, Time now) {
  const CivilTime c = ToLocal(now);
  const std::chrono::year_month_day today{std::chrono::year(c.year), std::chrono::month(unsigned(c.month)),
                                          std::chrono::day(unsigned(c.day))};
  const std::chrono::sys_days day{today};
  DayRange r{ymd(today), ymd(today)};
  if (key == "7d") {
    r.first = ymd(day - std::chrono::days(6));
  } else if (key == "30d") {
    r.first = ymd(day - std::chrono::days(29));
  } else if (key == "month") {
    r.first = ymd(today.year() / today.month() / std::chrono::day(1));
  } else if (key == "all") {
    r.first = "0000-01-01";
  }
  return r;
}

Error WriteUsageCSV(const std::string& path, std::span<const usage::Row> rows) {
  std::ofstream f;
  char buf[4096];
  f.rdbuf()->pubsetbuf(buf, sizeof buf);
  f.open(PathFromUtf8(path), std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!f) return Errorf("create {}: {}", path, std::error_code(errno, std::generic_category()).message());
  std::string line =
      "\xEF\xBB\xBF"
      "date,app,program,adapter,downloaded_bytes,uploaded_bytes,total_bytes\n";
  f.write(line.data(), std::streamsize(line.size()));
  for (const usage::Row& r : rows) {
    line.clear();
    field(line, r.Date);
    line += ',';
    field(line, r.Name.empty() ? "(unidentified)" : r.Name);
    line += ',';
    field(line, r.Exe);
    line += ',';
    field(line, r.Adapter);
    line += fmt::format(",{},{},{}\n", r.Down, r.Up, r.Total());
    f.write(line.data(), std::streamsize(line.size()));
    if (!f) break;
  }
  f.flush();
  if (!f) return Errorf("write {}: {}", path, std::error_code(errno, std::generic_category()).message());
  f.close();
  if (!f) return Errorf("close {}: {}", path, std::error_code(errno, std::generic_category()).message());
  return {};
}

void ExportDone(uikit::Ui& ui, UiState& u) {
  std::optional<ExportResult> res;
  {
    std::lock_guard lock(u.usage.done->mu);
    res.swap(u.usage.done->result);
  }
  if (!res) return;
  u.usage.saving = false;
  if (!res->err.empty()) {
    Say(ui, u, "Could not export: " + res->err, true);
  } else if (!res->path.empty()) {
    // Without a dialog the user did not choose the place: the whole path says where it went.
    const std::string shown = HasFileDialogs() ? PathToUtf8(PathFromUtf8(res->path).filename()) : res->path;
    Say(ui, u, fmt::format("Saved {} rows to {}", res->rows, shown), false);
  }
}

void DrawUsage(uikit::Ui& ui, UiState& u, const Rect& r) {
  const Palette& p = Pal();
  UsageUI& g = u.usage;
  Box(ui, r, 14, p.line, p.card);
  const Rect in = r.Inset(20, 18, 20, 14);
  float y = in.y;

  // Title and export.
  const std::string_view expText = g.saving ? "Saving\u2026" : "Export CSV";
  const float bw = BtnWidth(ui, expText, Glyph::Export, g.saving);
  ui.Fonts().DrawLabel(ui.Draw(), {in.x, y, in.w - bw - 12, 22}, "Usage", {17, Weight::SemiBold, p.text});
  ui.Fonts().DrawLabel(ui.Draw(), {in.x, y + 24, in.w - bw - 12, 16},
                       "Every app that used the network, not only the ones you added.", {12, Weight::Regular, p.muted});
  const bool exportClicked =
      Btn(ui, "usage:export", {in.Right() - bw, y + 2}, expText, Glyph::Export, BtnKind::Normal, g.saving);
  y += 40 + 18;

  tabs(ui, u, in.x, y);
  y += ui.Fonts().LineHeight(Weight::Medium, 13) + 14 + 8 + 18;

  const DayRange range = PeriodRange(g.period, u.m->Now());
  const std::vector<usage::AppTotal> apps = history(ui, u).Apps(range.first, range.last);
  int64_t down = 0, up = 0, largest = 0;
  for (const usage::AppTotal& a : apps) {
    down += a.Total.Down;
    up += a.Total.Up;
    largest = std::max(largest, a.Total.Total());
  }
  // Totals, on one baseline.
  const float base = y + 22;
  const std::string downText = "\u2193 " + bytes(down), upText = "\u2191 " + bytes(up);
  float x = in.x;
  ui.Fonts().DrawLine(ui.Draw(), {x, base}, downText, {22, Weight::Medium, p.down});
  x += ui.Fonts().Measure(downText, Weight::Medium, 22) + 22;
  ui.Fonts().DrawLine(ui.Draw(), {x, base}, upText, {22, Weight::Medium, p.up});
  x += ui.Fonts().Measure(upText, Weight::Medium, 22) + 22;
  ui.Fonts().DrawLine(ui.Draw(), {x, base}, fmt::format("{} apps", apps.size()), {13, Weight::Regular, p.muted});
  y += 30 + 18;

  // Column headings.
  const uikit::TextStyle headStyle{11, Weight::Medium, p.muted};
  const float numsX = in.Right() - ScrollRoom - 3 * NumCol - 16 - ShareW;
  ui.Fonts().DrawLabel(ui.Draw(), {in.x, y, numsX - in.x, 14}, "APP", headStyle);
  x = numsX;
  for (std::string_view h : {"DOWNLOAD", "UPLOAD", "TOTAL"}) {
    ui.Fonts().DrawLabel(ui.Draw(), {x, y, NumCol, 14}, h, headStyle, uikit::Align::Right);
    x += NumCol;
  }
  y += 14 + 6;

  const Rect list{in.x, y, in.w, std::max(0.0f, in.Bottom() - y)};
  if (apps.empty()) {
    ui.Fonts().DrawLabel(ui.Draw(), {in.x, y + 18, in.w, 18}, "Nothing recorded for this span yet.",
                         {13, Weight::Regular, p.muted});
  } else {
    const float rowH = 10 + 36 + 10 + 1;
    ui.BeginScroll(uikit::MakeId("usage:list"), list, g.list, rowH * float(apps.size()));
    const Rect seen = ui.Draw().ClipBounds();
    for (size_t i = 0; i < apps.size(); ++i) {
      const Rect rr{list.x, list.y + rowH * float(i), list.w - ScrollRoom, rowH};
      if (rr.Bottom() >= seen.y && rr.y <= seen.Bottom()) row(ui, u, apps[i], rr, largest);
    }
    ui.EndScroll();
  }
  if (exportClicked && !g.saving) startExport(ui, u);
}

}  // namespace lc::gui
