#include "gui/settings_page.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "gui/form.h"
#include "gui/motion.h"
#include "gui/palette.h"
#include "gui/ui.h"
#include "gui/widgets.h"
#include "platform/autostart.h"
#include "telemetry/telemetry.h"

namespace lc::gui {

namespace {

using uikit::Rect;
using uikit::Weight;

void saveSettings(UiState& u) {
  if (u.set) (void)u.set->Save();  // a choice not kept still applies until the window closes
}

// The panel's clicks, in order.
void events(uikit::Ui& ui, UiState& u, const View& v, SettingsPanel& s, bool apply, bool checkNow, bool autostart,
            bool startRouting, bool autoUpd, bool stats) {
  if (apply) {
    std::string toast =
        ApplyAdapterLimits(s, v.Demo, [&u](const policy::SpeedTable& t) { return u.m->SetAdapterLimits(t); });
    if (!toast.empty()) Say(ui, u, toast, false);
  }
  if (autostart && s.autostart != s.autostartOn && v.Demo) {
    // Made-up traffic changes nothing on the machine.
    s.autostart = s.autostartOn;
    Say(ui, u, "Demo mode: nothing was saved.", false);
  } else if (autostart && s.autostart != s.autostartOn) {
    if (Error e = platform::SetAutostart(s.autostart)) {
      s.autostart = s.autostartOn;
      Say(ui, u, "Could not change start with Windows: " + e.message, true);
    } else {
      s.autostartOn = s.autostart;
      Say(ui, u,
          s.autostart ? "Lanecaster will start in the tray when Windows starts."
                      : "Lanecaster will no longer start with Windows.",
          false);
    }
  }
  if (startRouting && u.set) {
    u.set->StartRouting = s.startRouting;
    saveSettings(u);
  }
  if (autoUpd && u.set) {
    u.set->NoAutoUpdate = !s.autoUpd;
    saveSettings(u);
  }
  if (checkNow && u.update && !u.updChecking) {
    u.updChecking = true;
    u.updTask = std::jthread([upd = u.update, done = u.updDone, wake = u.invalidate] {
      (void)upd->CheckNow();  // the checker keeps the outcome in its Info
      done->store(true);
      if (wake) wake();
    });
  }
  if (stats && u.telemetry) {
    if (Error e = u.telemetry->Set(s.stats)) {
      s.stats = !s.stats;
      Say(ui, u, "Could not save your choice: " + e.message, true);
    } else {
      Say(ui, u, s.stats ? "Thank you. Anonymous statistics are on." : "Usage statistics are off. Nothing is sent.",
          false);
    }
  }
}

}  // namespace

void AdapterLimitPairs(SettingsPanel& s, const View& v) {
  for (const AdapterRow& a : v.Adapters) {
    if (a.Name.empty() || s.adLimits.contains(a.Name)) continue;
    s.adLimits[a.Name] = NewCapFields(v.AdapterLimit(a.Name));
    s.adNames.push_back(a.Name);
  }
}

std::string ApplyAdapterLimits(SettingsPanel& s, bool demo,
                               const std::function<Error(const policy::SpeedTable&)>& set) {
  s.adErr.clear();
  policy::SpeedTable table;
  for (const std::string& name : s.adNames) {
    Result<links::Speed> sp = ReadSpeed(s.adLimits[name], name);
    if (!sp) {
      s.adErr = sp.error().message;
      return "";
    }
    table[name] = *sp;
  }
  if (demo) return "Demo mode: nothing was saved.";
  if (Error e = set(table)) {
    s.adErr = "Could not save: " + e.message;
    return "";
  }
  return "Speed limits saved.";
}

std::string UpdateStatus(const update::Info& info) {
  if (!info.Err.empty()) return "Could not check: " + info.Err;
  if (!info.Version.empty()) {
    return info.Downloaded ? "Version " + info.Version + " is ready to install."
                           : "Downloading version " + info.Version + "\u2026";
  }
  if (!IsZero(info.Checked)) {
    CivilTime t = ToLocal(info.Checked);
    return fmt::format("You have the latest version (checked {:02}:{:02}).", t.hour, t.minute);
  }
  return "Not checked yet.";
}

void OpenSettingsPanel(UiState& u) {
  auto s = std::make_unique<SettingsPanel>();
  // The demo neither reads nor changes the machine's autostart.
  s->autostartOn = s->autostart = !u.demo && platform::AutostartEnabled();
  if (u.set) {
    s->startRouting = u.set->StartRouting;
    s->autoUpd = !u.set->NoAutoUpdate;
  }
  s->stats = u.telemetry && u.telemetry->Enabled();
  u.settings = std::move(s);
  u.panel = Panel::Settings;
  u.sel = std::string("\0settings", 9);
}

void DrawSettings(uikit::Ui& ui, UiState& u, const View& v, const Rect& r, bool live, bool& close) {
  if (!u.settings) return;
  SettingsPanel& s = *u.settings;
  const Palette& p = Pal();
  Box(ui, r, 14, p.line, p.card);
  const Rect head = r.Inset(18, 16, 18, 0);
  const float closeW = BtnWidth(ui, "", Glyph::Close, false);
  ui.Fonts().DrawLabel(ui.Draw(), {head.x, head.y, head.w - closeW - 8, 36}, "Settings",
                       {17, Weight::SemiBold, p.text});
  if (Btn(ui, "settings:close", {head.Right() - closeW, head.y}, "", Glyph::Close, BtnKind::Normal, false) && live) {
    close = true;
  }
  const float top = head.y + 36 + 4;
  const Rect list{r.x + 18, top, r.w - 30, std::max(0.0f, r.Bottom() - 14 - top)};

  ui.BeginScroll(uikit::MakeId("settings:list"), list, s.list, s.contentH);
  Form f(ui, "settings", list.x, list.y, list.w - 12);
  f.Heading("Startup");
  const bool autostart = f.Tick("autostart", "Start with Windows", s.autostart);
  const bool startRouting = f.Tick("startRouting", "Start routing when it opens", s.startRouting);
  f.Note("Starts in the tray. Routing stays off unless you tick the second box.");
  bool stats = false;
  if (u.telemetry) {
    f.Heading("Usage statistics");
    stats = f.Tick("stats", "Send anonymous usage statistics", s.stats);
    f.Note(
        "Sends, about once a day: a random install ID, the version, your Windows version, and counts of apps and "
        "adapters. Never app names, websites, files, traffic, IP addresses or personal details.");
    if (s.stats) f.Text("Install ID: " + u.telemetry->ID(), 12, p.text2);
  }

  AdapterLimitPairs(s, v);
  f.Heading("Speed limit per adapter");
  bool apply = false;
  if (s.adNames.empty()) {
    f.Note("No adapters were found yet.");
  } else {
    f.AdapterPairs(s.adNames, s.adLimits);
    f.Space(3);
    apply = Btn(ui, "settings:apply", {f.X(), f.Y()}, "Apply limits", std::nullopt, BtnKind::Primary, false);
    f.Space(36 + 3);
    if (!s.adErr.empty()) f.Text(s.adErr, 13, p.bad);
    f.Note(
        "Caps everything an adapter carries, for all apps together: \u2193 download, \u2191 upload. For one app's "
        "speed, use that app's own rule. Leave a box empty for no limit that way.");
  }

  f.Heading("Updates");
  f.Text("Version " + u.version, 13, p.text2);
  bool autoUpd = false, checkNow = false;
  if (u.update) {
    autoUpd = f.Tick("autoUpd", "Install updates automatically", s.autoUpd);
    f.Note("Checks about once a day. Installs only while routing is off, then restarts.");
    f.Space(3);
    const std::string_view text = u.updChecking ? "Checking\u2026" : "Check now";
    const float bw = BtnWidth(ui, text, Glyph::Refresh, u.updChecking);
    checkNow = Btn(ui, "settings:check", {f.X(), f.Y()}, text, Glyph::Refresh, BtnKind::Normal, u.updChecking);
    const float x = f.X() + bw + 12;
    const float th = ui.Fonts().DrawParagraph(ui.Draw(), {x, f.Y() + 9, f.X() + f.W() - x, 200},
                                              UpdateStatus(u.update->Info()), {12, Weight::Regular, p.muted});
    f.Space(std::max(36.0f, th + 9) + 3);
  }
  s.contentH = f.Y() + 3 - list.y;
  ui.EndScroll();
  if (live) events(ui, u, v, s, apply, checkNow, autostart, startRouting, autoUpd, stats);
}

float DrawNotices(uikit::Ui& ui, UiState& u, const Rect& r) {
  const std::optional<update::Info> info = u.update ? std::optional(u.update->Info()) : std::nullopt;
  if (!info || info->Version.empty()) {
    Restart(ui, "strip:update");
    return 0;
  }
  const Palette& p = Pal();
  const float appear = Appear(ui, "strip:update", 0.2f);
  std::string msg;
  Color color = p.text;
  if (!info->Err.empty()) {
    msg = "Version " + info->Version + " could not be installed: " + info->Err;
    color = p.bad;
  } else if (info->Downloaded) {
    msg = "Version " + info->Version + " is ready to install.";
  } else {
    msg = "Downloading version " + info->Version + "\u2026";
  }
  const bool button = info->Downloaded && info->Err.empty();
  const float bw = button ? BtnWidth(ui, "Update now", Glyph::Refresh, false) : 0;
  const float textW = r.w - 28 - (button ? bw + 12 : 0);
  const float textH =
      float(ui.Fonts().Wrap(msg, Weight::Regular, 13, textW).size()) * ui.Fonts().LineHeight(Weight::Regular, 13);
  const bool busy = info->Err.empty() && !info->Downloaded;
  const float inner = std::max(textH, button ? 36.0f : 0.0f) + (busy ? 8 + 3 + 1 : 0);
  const Rect box{r.x, r.y + 10, r.w, inner + 18};
  bool clicked = false;
  {
    Fade fade(ui, appear, -6 * (1 - appear));
    Box(ui, box, 10, uikit::Mix(p.line, p.accent, 0.55f), uikit::Mix(p.raised, p.accent, 0.10f));
    const Rect in = box.Inset(14, 9, 14, 9);
    ui.Fonts().DrawParagraph(ui.Draw(), {in.x, in.y + (button ? (36 - textH) / 2 : 0), textW, textH}, msg,
                             {13, Weight::Regular, color});
    if (button)
      clicked = Btn(ui, "strip:updnow", {in.Right() - bw, in.y}, "Update now", Glyph::Refresh, BtnKind::Primary, false);
    if (busy) BusyBar(ui, {in.x, in.Bottom() - 4, in.w, 3}, p.accent);
  }
  if (clicked && !u.updApplying) {
    u.updApplying = true;
    u.applyTask = std::jthread([upd = u.update] { (void)upd->Apply(); });
  }
  return 10 + box.h;
}

}  // namespace lc::gui
