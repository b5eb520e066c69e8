#include "gui/editor_page.h"

#include <algorithm>

#include "base/text.h"
#include "gui/files.h"
#include "gui/form.h"
#include "gui/palette.h"
#include "gui/widgets.h"

namespace lc::gui {

namespace {

using uikit::Rect;
using uikit::Weight;

std::string_view fileName(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const AppRow* rowOf(const View& v, std::string_view key) {
  for (const std::vector<AppRow>* rows : {&v.Apps, &v.Others}) {
    for (const AppRow& r : *rows) {
      if (r.Key == key) return &r;
    }
  }
  return nullptr;
}

// The form's items; live: clicks and typing count. Returns true when Enter was pressed in the
// program field.
bool items(uikit::Ui& ui, UiState& u, const View& v, Editor& e, Form& f, bool live) {
  const Palette& p = Pal();
  bool enter = false;
  if (e.isNew) {
    f.Heading("Program");
    const bool browse = HasFileDialogs();
    const float bw = browse ? BtnWidth(ui, "Browse\u2026", std::nullopt, u.picking) : 0;
    const float fy = f.Y();
    enter = f.Field("program", e.program, "brave.exe  or  a path", "", browse ? bw + 12 : 0);
    if (browse &&
        Btn(ui, "editor:browse", {f.X() + f.W() - bw, fy + 3}, "Browse\u2026", std::nullopt, BtnKind::Normal,
            u.picking) &&
        live) {
      Browse(u);
    }
    f.Note(browse ? "A name such as brave.exe, or Browse for a program." : "A name such as brave.exe, or a path.");
    if (e.program.text.find_first_of("\\/") != std::string::npos) {
      f.Tick("exact", "Only this exact file", e.exact);
      f.Note("Off: any file with this name follows the rule.");
    }
    const std::vector<std::string> sugg = Suggestions(v);
    if (!sugg.empty()) {
      f.Heading("Seen using the network");
      float x = f.X(), y = f.Y() + 3;
      const float h = ChipSize(ui, "X").y + 6;
      for (const std::string& name : sugg) {
        uikit::Point s = ChipSize(ui, name);
        if (x + s.x + 6 > f.X() + f.W() && x > f.X()) {
          x = f.X();
          y += h + 6;
        }
        Rect r{x, y, s.x + 6, h};
        const std::string k = "editor:sugg:" + name;
        uikit::Interaction in = ui.ClickArea(uikit::MakeId(k), r);
        ui.Draw().FillRect(r, in.hovered ? uikit::Mix(p.raised, p.text, 0.08f) : p.raised, uikit::Radii::All(h / 2));
        ui.Fonts().DrawLabel(ui.Draw(), r, name, {12, Weight::Medium, p.text}, uikit::Align::Center);
        ui.FocusRing(uikit::MakeId(k), r, h / 2);
        if (in.clicked && live) {
          e.program.text = name;
          e.program.caret = e.program.anchor = name.size();
        }
        x += r.w + 6;
      }
      f.Space(y + h + 3 - f.Y());
    }
  } else if (const AppRow* row = rowOf(v, e.key)) {
    f.Heading("Data used");
    f.DataLine("Today", row->Today);
    f.DataLine("This month", row->Month);
    f.DataLine("This session", {row->TotalDown, row->TotalUp});
    if (!row->TodayVia.empty()) {
      f.Heading("Today, by adapter");
      for (const auto& [name, b] : row->TodayVia) f.DataLine(name, b);
    }
    f.Note(std::to_string(row->Flows) + " connections open.");
  }

  f.Heading("Connect through");
  if (f.Radio("mode:auto", "Use all", "Spreads connections over every internet adapter.", e.mode == "auto"))
    e.mode = "auto";
  if (f.Radio("mode:pin", "One adapter", "Always uses the adapter you pick.", e.mode == "pin")) e.mode = "pin";
  if (f.Radio("mode:balance", "Several adapters", "Uses the adapters you pick together.", e.mode == "balance")) {
    e.mode = "balance";
  }
  SyncAdapters(e, v);
  const std::string_view noAdapters = "No adapters found. Connect Wi-Fi, Ethernet or a phone.";

  if (e.mode == "pin") {
    f.Heading("Adapter");
    if (e.adapters.empty()) f.Text(noAdapters, 13, p.warn);
    for (const std::string& name : e.adapters) {
      if (f.Radio("pin:" + name, LabelFor(v, name), "", EqualFold(e.pin, name))) e.pin = name;
    }
    f.Heading("Fallback");
    f.Note("If its adapter goes down.");
    if (f.Radio("fail:none", "Nothing", "Its connections stop.", e.fail == "none")) e.fail = "none";
    std::string defTitle = "Default adapter", defDesc = "None yet. Click \u201cMake default\u201d on an adapter.";
    if (!v.Default.empty()) {
      defTitle = "Default adapter (" + v.Default + ")";
      defDesc = EqualFold(e.pin, v.Default) ? "This is its own adapter." : "Used until its own adapter is back.";
    }
    if (f.Radio("fail:default", defTitle, defDesc, e.fail == "default")) e.fail = "default";
    if (f.Radio("fail:list", "Choose adapters", "Tried in the order shown.", e.fail == "list")) e.fail = "list";
    if (e.fail == "list") {
      bool any = false;
      for (const std::string& name : e.adapters) {
        if (EqualFold(name, e.pin)) continue;
        any = true;
        f.Tick("backup:" + name, LabelFor(v, name), e.backup[name]);
      }
      if (!any) f.Note("There is no other adapter to choose.");
    }
  } else if (e.mode == "balance") {
    f.Heading("Adapters to use together");
    if (e.adapters.empty()) f.Text(noAdapters, 13, p.warn);
    for (const std::string& name : e.adapters) f.Tick("pool:" + name, LabelFor(v, name), e.pool[name]);
    f.Note("Other adapters are left alone.");
  }
  if (e.mode != "auto") {
    f.Heading("Last resort");
    f.Tick("anyOther", "Use any other adapter", e.anyOther);
    f.Note("Off: its connections stop instead.");
  }
  if (e.mode != "pin") {
    f.Heading("Choosing among adapters");
    f.Tick("fastest", "Use whichever adapter answers fastest", e.fastest);
    f.Note("Each new connection goes to the adapter with the lowest delay, measured every few seconds.");
  }
  f.Heading("Speed limit");
  f.Number("limDown", e.limDown, "no limit", "Mbit/s download");
  f.Space(6);
  f.Number("limUp", e.limUp, "no limit", "Mbit/s upload");
  if (e.mode != "pin") {
    f.Heading("Speed limit per adapter");
    BuildAdapterCaps(e, v);
    if (e.adNames.empty()) {
      f.Note("No adapters were found yet.");
    } else {
      f.AdapterPairs(e.adNames, e.adLimits);
      f.Note(
          "This app's own cap on each adapter, \u2193 download and \u2191 upload, on top of the limits above. Leave a "
          "box "
          "empty for no limit that way.");
    }
  }
  f.Heading("Data cap");
  f.Number("cap", e.capGB, "no cap", "GB");
  if (f.Radio("per:month", "per month", "", e.capPer == "month")) e.capPer = "month";
  if (f.Radio("per:day", "per day", "", e.capPer == "day")) e.capPer = "day";
  f.Note("At the cap the app's connections stop until the period starts again. You are warned at 80%.");

  f.Heading("DNS server");
  if (f.Radio("dns:system", "Windows default", "", e.dns == "system")) e.dns = "system";
  for (const DnsPreset& d : DnsPresets) {
    if (f.Radio("dns:" + std::string(d.key), d.label, "", e.dns == d.key)) e.dns = std::string(d.key);
  }
  if (f.Radio("dns:custom", "Another server", "", e.dns == "custom")) e.dns = "custom";
  if (e.dns == "custom") f.Field("dnsCustom", e.dnsCustom, "1.1.1.1, 9.9.9.9");
  f.Note(
      "Applies to apps that look up names themselves, such as browsers and many games. Apps that use Windows' own "
      "resolver are not covered yet.");
  if (!e.isNew && !e.exe.empty()) {
    f.Heading("Which program");
    f.Tick("exact", "Only this exact file", e.exact);
    f.Note("Off: any file named " + std::string(fileName(e.exe)) + " follows this rule.");
  }
  f.Note("Applies to new connections.");
  return enter;
}

void save(uikit::Ui& ui, UiState& u, const View& v, bool remove) {
  Editor& e = *u.editor;
  SaveHooks hooks{.demo = v.Demo,
                  .routing = v.Routing(),
                  .save = [&u](std::vector<policy::Rule> rules) { return u.m->SaveRules(std::move(rules)); },
                  .remember = {}};
  if (u.set) {
    hooks.remember = [s = u.set](std::string_view key, std::string_view path) {
      if (s->NoteSeen(key, path)) (void)s->Save();  // an icon path not kept costs only the icon
    };
  }
  SaveOutcome out = SaveRule(e, v, remove, hooks);
  if (!out.toast.empty()) Say(ui, u, out.toast, false);
  if (out.closed) {
    u.outPanel = u.panel;
    u.outSel = u.sel;
    u.panel = Panel::None;
    u.sel.clear();
  }
  ui.SetMoving();
}

}  // namespace

void OpenEditorPanel(UiState& u, const View& v, std::string key) {
  u.editor = std::make_unique<Editor>(OpenEditor(v, key, u.set ? &u.set->Seen : nullptr));
  u.panel = Panel::Editor;
  u.sel = std::move(key);
}

void Browse(UiState& u) {
  if (u.picking) return;
  u.picking = true;
  u.picker = std::jthread([box = u.picked, wake = u.invalidate] {
    PickResult res;
    Result<std::string> path = PickProgram();
    if (!path) {
      res.err = path.error().message;
    } else if (!path->empty()) {
      Result<std::string> prog = NormalizeProgram(*path);
      if (prog) {
        res.path = *prog;
      } else {
        res.err = prog.error().message;
      }
    }
    {
      std::lock_guard lock(box->mu);
      box->result = std::move(res);
    }
    if (wake) wake();
  });
}

void PickedProgram(UiState& u) {
  std::optional<PickResult> res;
  {
    std::lock_guard lock(u.picked->mu);
    res.swap(u.picked->result);
  }
  if (!res) return;
  u.picking = false;
  if (u.panel != Panel::Editor || !u.editor || !u.editor->isNew) return;
  Editor& e = *u.editor;
  if (!res->err.empty()) {
    e.err = res->err;
  } else if (!res->path.empty()) {
    e.err.clear();
    e.pickedPath = res->path;
    e.program.text = res->path;
    e.program.caret = e.program.anchor = res->path.size();
  }
}

void DrawEditor(uikit::Ui& ui, UiState& u, const View& v, const Rect& r, bool live, bool& close) {
  if (!u.editor) return;
  Editor& e = *u.editor;
  const Palette& p = Pal();
  Box(ui, r, 14, p.line, p.card);

  // Header.
  const Rect head = r.Inset(18, 16, 18, 0);
  const float headH = 40;
  float tx = head.x;
  if (!e.isNew) {
    Avatar(ui, *u.icons, {head.x, head.y}, 40, e.name, e.iconPath);
    tx += 40 + 12;
  }
  const float closeW = BtnWidth(ui, "", Glyph::Close, false);
  const float tw = head.Right() - closeW - 8 - tx;
  ui.Fonts().DrawLabel(ui.Draw(), {tx, head.y, tw, 22}, e.name, {17, Weight::SemiBold, p.text});
  const std::string sub = e.isNew ? "Pick a program and an adapter" : !e.exe.empty() ? e.exe : "Not running right now";
  ui.Fonts().DrawLabel(ui.Draw(), {tx, head.y + 23, tw, 16}, sub, {11.5f, Weight::Regular, p.muted});
  if (Btn(ui, "editor:close", {head.Right() - closeW, head.y + (headH - 36) / 2}, "", Glyph::Close, BtnKind::Normal,
          false) &&
      live) {
    close = true;
  }
  const float listTop = head.y + headH + 4;

  // Footer, measured first so that the list takes the rest.
  const float footW = r.w - 36;
  float errH = 0;
  if (!e.err.empty()) {
    errH = float(ui.Fonts().Wrap(e.err, Weight::Regular, 13, footW - 24).size()) *
               ui.Fonts().LineHeight(Weight::Regular, 13) +
           16;
  }
  const float footH = 10 + (errH > 0 ? errH + 10 : 0) + 36 + 16;
  const Rect list{r.x + 18, listTop, r.w - 30, std::max(0.0f, r.Bottom() - footH - listTop)};

  ui.BeginScroll(uikit::MakeId("editor:list"), list, e.list, e.contentH);
  Form f(ui, "editor", list.x, list.y, list.w - 12);
  const bool enter = items(ui, u, v, e, f, live);
  e.contentH = f.Y() + 3 - list.y;
  ui.EndScroll();

  float fy = r.Bottom() - footH + 10;
  if (errH > 0) {
    const Rect box{r.x + 18, fy, footW, errH};
    Box(ui, box, 9, WithAlpha(p.bad, 128), WithAlpha(p.bad, 28));
    ui.Fonts().DrawParagraph(ui.Draw(), box.Inset(12, 8, 12, 8), e.err, {13, Weight::Regular, p.bad});
    fy += errH + 10;
  }
  bool remove = false;
  if (e.hadRule) remove = Btn(ui, "editor:remove", {r.x + 18, fy}, "Remove app", Glyph::Delete, BtnKind::Normal, false);
  const float sw = BtnWidth(ui, "Save", Glyph::Check, false);
  const bool saveClicked =
      Btn(ui, "editor:save", {r.Right() - 18 - sw, fy}, "Save", Glyph::Check, BtnKind::Primary, false);
  if (!live) return;
  if (saveClicked || enter) {
    save(ui, u, v, false);
  } else if (remove) {
    save(ui, u, v, true);
  }
}

}  // namespace lc::gui
