#include "gui/ui.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "gui/editor_page.h"
#include "gui/main_page.h"
#include "gui/motion.h"
#include "gui/native.h"
#include "gui/palette.h"

namespace lc::gui {

namespace {

constexpr double ToastFor = 5;         // seconds a toast shows
constexpr double ToastFadeOut = 0.25;  // its last seconds, fading
constexpr double ReducedEvery = 5;     // seconds between reads of the system's animation setting

void closePanel(UiState& u) {
  if (u.panel == Panel::None) return;
  u.outPanel = u.panel;
  u.outSel = u.sel;
  u.panel = Panel::None;
  u.sel.clear();
}

// The start-up request: a panel, the usage page, or the editors of the rows of that name once
// there are rows.
void autoSelect(UiState& u, const View& v) {
  if (u.select.empty()) return;
  if (u.select == "+") {
    OpenEditorPanel(u, v, "");
  } else if (u.select == "settings") {
    OpenSettingsPanel(u);
  } else if (u.select == "usage" || u.select.starts_with("usage:")) {
    u.pageUsage = true;
    const std::string_view period = std::string_view(u.select).substr(std::min<size_t>(u.select.size(), 6));
    for (const Period& per : Periods) {
      if (per.key == period) u.usage.period = std::string(period);
    }
  } else {
    if (v.Apps.empty()) return;
    for (const AppRow& row : v.Apps) {
      if (EqualFold(row.Name, u.select)) OpenEditorPanel(u, v, row.Key);
    }
  }
  u.select.clear();
}

void nextTheme(uikit::Ui& ui, UiState& u) {
  ThemeHooks hooks;
  hooks.styleTitleBar = [h = u.hwnd](const TitleBarStyle&) {
    const Palette& p = Pal();
    StyleTitleBar(h, !p.light, p.bg, p.text);
  };
  if (u.set) {
    hooks.storedTheme = [s = u.set] { return s->Theme; };
    hooks.storeTheme = [s = u.set](std::string_view name) {
      s->Theme = std::string(name);
      (void)s->Save();  // a theme that is not kept is no reason to stop
    };
  }
  SetTheme(NextTheme(Pal().name), &ui, hooks);
}

// The running programs' paths, kept for their icons while they are not running.
void rememberPaths(UiState& u, const std::shared_ptr<const View>& v) {
  if (!u.set || u.seenFor == v) return;
  u.seenFor = v;
  std::vector<SeenProgram> running;
  for (const std::vector<AppRow>* rows : {&v->Apps, &v->Others}) {
    for (const AppRow& r : *rows) {
      if (r.Running && !r.Exe.empty()) running.push_back({r.Key, r.Exe});
    }
  }
  Settings* s = u.set;
  RememberIcons(
      running, [s](std::string_view key, std::string_view path) { return s->NoteSeen(key, path); },
      [s] { (void)s->Save(); });
}

// A routing switch's result, when one arrived: the switch is over; a failure is said.
void switchDone(uikit::Ui& ui, UiState& u) {
  std::optional<Error> done;
  {
    std::lock_guard lock(u.routingDone->mu);
    done.swap(u.routingDone->done);
  }
  if (!done) return;
  u.busy.clear();
  if (*done) Say(ui, u, done->message, true);
}

// The clicks of this frame, in order.
void handle(uikit::Ui& ui, UiState& u, const std::shared_ptr<const View>& v, const PageClicks& c) {
  bool acted = false;
  if (c.service) ServiceClicked(u, *v), acted = true;
  if (c.add) OpenEditorPanel(u, *v, ""), acted = true;
  if (c.settings) OpenSettingsPanel(u), acted = true;
  if (c.usage) u.pageUsage = !u.pageUsage, acted = true;
  if (c.theme) nextTheme(ui, u), acted = true;
  if (c.defaultChip) ToggleDefault(ui, u, *v, *c.defaultChip), acted = true;
  rememberPaths(u, v);
  if (c.close || (ui.KeyPressed(uikit::Key::Escape) && u.panel != Panel::None)) closePanel(u), acted = true;
  if (c.row) OpenEditorPanel(u, *v, *c.row), acted = true;
  // The next frame shows what changed.
  if (acted) ui.SetMoving();
}

}  // namespace

void Say(uikit::Ui& ui, UiState& u, std::string_view text, bool bad) {
  u.toast = std::string(text);
  u.toastBad = bad;
  u.toastUntil = ui.Now() + ToastFor;
  Restart(ui, "toast");
  ui.SetMoving();
}

void ServiceClicked(UiState& u, const View& v) {
  if (!u.busy.empty() || !u.m || !u.m->Ctl()) return;
  const bool on = v.Routing();
  u.busy = on ? "Stopping\u2026" : "Starting\u2026";
  u.switcher = std::jthread([ctl = u.m->Ctl(), done = u.routingDone, wake = u.invalidate, on] {
    Error e = ctl->SetRouting(!on);
    {
      std::lock_guard lock(done->mu);
      done->done = std::move(e);
    }
    if (wake) wake();
  });
}

std::string NewDefault(const View& v, std::string_view name) {
  if (!v.DefaultAuto && EqualFold(v.Default, name)) return "";
  return std::string(name);
}

void ToggleDefault(uikit::Ui& ui, UiState& u, const View& v, std::string_view name) {
  const std::string next = NewDefault(v, name);
  if (v.Demo) {
    Say(ui, u, "Demo mode: nothing was saved.", false);
    return;
  }
  if (Error e = u.m->SetDefault(next)) {
    Say(ui, u, e.message, true);
    return;
  }
  Say(ui, u,
      next.empty()
          ? std::string("No default adapter now.")
          : next + " is the default adapter. Apps set to fail over to it use it when their own adapter is down.",
      false);
}

void Layout(uikit::Ui& ui, UiState& u) {
  const Palette& p = Pal();
  ui.SetPalette(p);
  if (u.reduceMotion && (!u.reducedAt || ui.Now() - *u.reducedAt > ReducedEvery)) {
    u.reduced = u.reduceMotion();
    u.reducedAt = ui.Now();
  }
  ui.SetReducedMotion(u.reduced);
  if (!u.icons) u.icons = std::make_unique<IconCache>(u.invalidate ? u.invalidate : [] {});

  const std::shared_ptr<const View> v = u.m->Latest();
  u.waiting = v->Waiting;
  autoSelect(u, *v);
  switchDone(ui, u);
  PickedProgram(u);
  if (u.updDone->exchange(false)) u.updChecking = false;
  ExportDone(ui, u);

  uikit::Canvas& c = ui.Draw();
  c.Clear(p.bg);
  const uikit::Rect window{0, 0, float(c.Target().width) / c.Scale(), float(c.Target().height) / c.Scale()};
  PageClicks clicks;
  DrawPage(ui, u, *v, window, clicks);
  handle(ui, u, v, clicks);
  DrawToast(ui, u, window);

  // A toast that still has a while to go wakes the window once, when it starts to fade.
  const double left = u.toastUntil - ui.Now();
  if (!u.toast.empty() && left > ToastFadeOut && !ui.Moving()) ui.WakeAt(u.toastUntil - ToastFadeOut);
}

}  // namespace lc::gui
