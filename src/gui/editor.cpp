#include "gui/editor.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace lc::gui {

namespace {

// A number in its shortest decimal form: 20, 2.5.
std::string shortest(double x) { return fmt::format("{}", x); }

uikit::TextFieldState field(double x) {
  uikit::TextFieldState f;
  if (x > 0) f.text = shortest(x);
  f.caret = f.anchor = f.text.size();
  return f;
}

// The last element of a path.
std::string_view fileName(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool hasSeparator(std::string_view s) { return s.find_first_of("\\/") != std::string_view::npos; }

// The extension of the path's file name with its dot; empty when none.
std::string_view extension(std::string_view path) {
  std::string_view name = fileName(path);
  size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

const AppRow* findRow(const View& v, std::string_view key) {
  for (const std::vector<AppRow>* rows : {&v.Apps, &v.Others}) {
    for (const AppRow& r : *rows) {
      if (r.Key == key) return &r;
    }
  }
  return nullptr;
}

void loadExtra(Editor& e, const policy::Rule& r) {
  e.fastest = r.Fastest;
  e.adLoaded = r.AdapterLimits;
  e.limDown = field(r.LimitDown);
  e.limUp = field(r.LimitUp);
  e.capGB = field(r.CapGB);
  if (r.CapPer == "day") e.capPer = "day";
  e.dns = "system";
  if (r.DNS.empty()) return;
  for (const DnsPreset& p : DnsPresets) {
    if (std::ranges::equal(r.DNS, p.servers)) {
      e.dns = std::string(p.key);
      e.dnsCustom = {};
      return;
    }
  }
  e.dns = "custom";
  std::string joined;
  for (size_t i = 0; i < r.DNS.size(); ++i) joined += (i ? ", " : "") + r.DNS[i];
  e.dnsCustom = {};
  e.dnsCustom.text = joined;
  e.dnsCustom.caret = e.dnsCustom.anchor = joined.size();
}

bool containsFold(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::any_of(list, [&](const std::string& s) { return EqualFold(s, name); });
}

// The form's amounts, DNS and caps into the rule.
Error extraInto(const Editor& e, policy::Rule& r) {
  Result<double> down = ParseAmount(e.limDown.text, "download limit");
  if (!down) return down.error();
  Result<double> up = ParseAmount(e.limUp.text, "upload limit");
  if (!up) return up.error();
  Result<double> cap = ParseAmount(e.capGB.text, "data cap");
  if (!cap) return cap.error();
  r.LimitDown = *down;
  r.LimitUp = *up;
  r.CapGB = *cap;
  if (r.CapGB > 0) r.CapPer = e.capPer;

  if (e.dns == "custom") {
    std::string piece;
    for (char c : e.dnsCustom.text + ",") {
      if (c == ',' || c == ';' || c == ' ' || c == '\t') {
        if (!piece.empty()) r.DNS.push_back(piece);
        piece.clear();
      } else {
        piece += c;
      }
    }
    if (r.DNS.empty()) return MakeError("Type the DNS server address, such as 1.1.1.1, or choose another option.");
  } else {
    for (const DnsPreset& p : DnsPresets) {
      if (e.dns == p.key) r.DNS.assign(p.servers.begin(), p.servers.end());
    }
  }

  if (e.mode == "auto" || e.mode == "balance") r.Fastest = e.fastest;

  if (e.adNames.empty()) {
    r.AdapterLimits = e.adLoaded;
    return {};
  }
  for (const std::string& name : e.adNames) {
    auto it = e.adLimits.find(name);
    if (it == e.adLimits.end()) continue;
    Result<links::Speed> s = ReadSpeed(it->second, "Speed limit on " + name);
    if (!s) return s.error();
    if (s->Down > 0 || s->Up > 0) r.AdapterLimits[name] = *s;
  }
  return {};
}

}  // namespace

CapFields NewCapFields(const links::Speed& s) { return {field(s.Down), field(s.Up)}; }

Result<links::Speed> ReadSpeed(const CapFields& f, std::string_view prefix) {
  links::Speed s;
  for (auto [text, dir, out] : {std::tuple{&f.down.text, "download", &s.Down}, {&f.up.text, "upload", &s.Up}}) {
    std::string_view t = TrimSpace(*text);
    if (t.empty()) continue;
    Result<double> v = links::ParseLimit(t);
    if (!v) return Fail(Errorf("{}, {}: {}", prefix, dir, v.error().message));
    *out = *v;
  }
  return s;
}

Result<double> ParseAmount(std::string_view text, std::string_view field) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return 0.0;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
  if (ec != std::errc{} || end != t.data() + t.size() || !std::isfinite(v) || v < 0) {
    return Fail(Errorf("The {} must be a number, such as 5 or 2.5.", field));
  }
  return v;
}

std::string FailChoice(const std::vector<std::string>& failover) {
  if (failover.empty()) return "none";
  if (failover.size() == 1 && EqualFold(failover[0], "default")) return "default";
  return "list";
}

std::vector<std::string> AdapterNames(const View& v, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (!name.empty() && !containsFold(out, name)) out.push_back(name);
  };
  for (const AdapterRow& a : v.Adapters) {
    if (a.Present) add(a.Name);
  }
  for (const std::string& name : extra) add(name);
  return out;
}

std::string LabelFor(const View& v, std::string_view name) {
  for (const AdapterRow& a : v.Adapters) {
    if (!EqualFold(a.Name, name)) continue;
    if (a.Kind == "virtual/VPN") return std::string(name) + "  (VPN)";
    if (a.Kind == "local network") return std::string(name) + "  (local network only)";
    break;
  }
  return std::string(name);
}

std::vector<std::string> Suggestions(const View& v) {
  std::vector<std::string> out;
  for (const AppRow& r : v.Others) {
    if (r.Running && !r.Exe.empty() && std::ranges::find(out, r.Name) == out.end()) out.push_back(r.Name);
  }
  std::ranges::sort(out);
  if (out.size() > 8) out.resize(8);
  return out;
}

Editor OpenEditor(const View& v, std::string_view key, const std::map<std::string, std::string>* seen) {
  Editor e;
  const policy::Rule* rule = nullptr;
  if (key.empty()) {
    e.isNew = true;
    e.name = "Add an app";
  } else if (const AppRow* row = findRow(v, key)) {
    e.name = row->Name;
    e.exe = row->Exe;
    e.key = row->Key;
    e.iconPath = row->Exe;
    if (e.iconPath.empty() && seen) {
      auto it = seen->find(row->Key);
      if (it != seen->end()) e.iconPath = it->second;
    }
    if (row->Rule) {
      rule = row->Rule.get();
      e.hadRule = true;
      e.ruleIdx = row->RuleIdx;
      e.ruleExe = rule->Exe;
      loadExtra(e, *rule);
      e.exact = hasSeparator(rule->Exe);
      e.anyOther = rule->OnDown == "merge";
      if (!rule->Balance.empty()) {
        e.mode = "balance";
        e.extra = rule->Balance;
      } else if (rule->Adapter == "merge") {
        e.mode = "auto";
      } else {
        e.mode = "pin";
        e.pin = rule->Adapter;
        e.extra = {rule->Adapter};
        for (const std::string& f : rule->Failover) {
          if (!EqualFold(f, "default")) e.extra.push_back(f);
        }
        e.fail = FailChoice(rule->Failover);
      }
    }
  } else {
    e.key = std::string(key);
  }
  e.adapters = AdapterNames(v, e.extra);
  for (const std::string& name : e.adapters) e.backup[name] = e.pool[name] = false;
  if (rule) {
    for (const std::string& name : e.adapters) {
      for (const std::string& f : rule->Failover) {
        if (EqualFold(name, EqualFold(f, "default") ? std::string_view(v.Default) : std::string_view(f))) {
          e.backup[name] = true;
        }
      }
      if (std::ranges::find(rule->Balance, name) != rule->Balance.end()) e.pool[name] = true;
    }
  }
  if (e.mode == "pin" && e.pin.empty() && !e.adapters.empty()) e.pin = e.adapters.front();
  if (e.fail.empty()) e.fail = !v.Default.empty() && !v.DefaultAuto ? "default" : "none";
  return e;
}

void SyncAdapters(Editor& e, const View& v) {
  e.adapters = AdapterNames(v, e.extra);
  for (const std::string& name : e.adapters) {
    e.backup.try_emplace(name, false);
    e.pool.try_emplace(name, false);
  }
  if (e.mode == "pin" && e.pin.empty() && !e.adapters.empty()) e.pin = e.adapters.front();
}

void BuildAdapterCaps(Editor& e, const View& v) {
  if (!e.adNames.empty()) return;
  std::vector<std::string> names;
  for (const AdapterRow& a : v.Adapters) {
    if (a.Present && !a.Name.empty() && !containsFold(names, a.Name)) names.push_back(a.Name);
  }
  for (const auto& [name, s] : e.adLoaded) {
    if (!name.empty() && !containsFold(names, name)) names.push_back(name);
  }
  for (const std::string& name : names) {
    links::Speed s;
    for (const auto& [n, cap] : e.adLoaded) {
      if (EqualFold(n, name)) s = cap;
    }
    e.adLimits[name] = NewCapFields(s);
    e.adNames.push_back(name);
  }
}

Result<std::string> NormalizeProgram(std::string_view text, const ShortcutReader& readShortcut) {
  std::string_view t = TrimSpace(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return Fail(MakeError("Type the program's name, such as brave.exe, or choose it with Browse."));
  const std::string_view ext = extension(t);
  if (EqualFold(ext, ".lnk")) {
    Result<std::string> target = readShortcut ? readShortcut(std::string(t)) : Fail(MakeError("no reader"));
    if (!target || TrimSpace(*target).empty()) {
      return Fail(Errorf("Could not read the shortcut {}. Choose the program's .exe instead.", fileName(t)));
    }
    std::string path(TrimSpace(*target));
    if (!EqualFold(extension(path), ".exe")) {
      return Fail(Errorf(
          "The shortcut points to {}, which is not a program (.exe). Store apps and web links cannot be matched.",
          fileName(path)));
    }
    return path;
  }
  if (ext.empty() && !hasSeparator(t)) return std::string(t) + ".exe";
  if (EqualFold(ext, ".exe")) return std::string(t);
  return Fail(Errorf("{} is not a program (.exe).", fileName(t)));
}

SaveOutcome SaveRule(Editor& e, const View& v, bool remove, const SaveHooks& hooks) {
  e.err.clear();
  auto fail = [&](std::string msg) {
    e.err = std::move(msg);
    return SaveOutcome{};
  };

  policy::Rule r;
  if (e.isNew) {
    Result<std::string> exe = NormalizeProgram(e.program.text);
    if (!exe) return fail(exe.error().message);
    r.Exe = hasSeparator(*exe) && !e.exact ? std::string(fileName(*exe)) : *exe;
  } else if (!e.exe.empty()) {
    r.Exe = e.exact ? e.exe : std::string(fileName(e.exe));
  } else {
    r.Exe = e.ruleExe;
  }

  if (e.mode == "auto") {
    r.Adapter = "merge";
  } else if (e.mode == "balance") {
    for (const std::string& name : e.adapters) {
      if (e.pool[name]) r.Balance.push_back(name);
    }
    if (r.Balance.size() < 2) return fail("Tick at least two adapters, or choose \u201cOne adapter\u201d.");
  } else {
    if (e.pin.empty()) return fail("Pick the adapter this app should use.");
    r.Adapter = e.pin;
    if (e.fail == "list") {
      for (const std::string& name : e.adapters) {
        if (e.backup[name] && name != e.pin) r.Failover.push_back(name);
      }
    } else if (e.fail == "default") {
      if (v.Default.empty()) {
        return fail(
            "There is no default adapter yet, because none of your adapters is up. Click \u201cMake default\u201d on "
            "an adapter card, or choose another fallback.");
      }
      r.Failover = {"default"};
    }
  }
  if (e.mode != "auto" && e.anyOther) r.OnDown = "merge";
  if (Error err = extraInto(e, r)) return fail(err.message);

  int target = e.hadRule ? e.ruleIdx : -1;
  std::vector<policy::Rule> rules = *v.Rules;
  if (e.isNew) {
    for (size_t i = 0; i < rules.size(); ++i) {
      if (EqualFold(rules[i].Exe, r.Exe)) {
        target = int(i);
        break;
      }
    }
  }
  if (target >= int(rules.size())) target = -1;

  std::string msg;
  if (remove) {
    if (target < 0) return {.closed = true};
    rules.erase(rules.begin() + target);
    msg = e.name + " was removed from the list.";
  } else if (target >= 0) {
    rules[size_t(target)] = r;
    msg = "Saved. New connections follow it; open ones finish where they are.";
  } else {
    rules.push_back(r);
    msg =
        "Added " + std::string(fileName(r.Exe)) + ". New connections follow its rule; open ones finish where they are.";
  }

  if (hooks.demo) return {.closed = true, .toast = "Demo mode: nothing was saved."};
  if (Error err = hooks.save(std::move(rules))) return fail(err.message);
  if (e.isNew && !remove && !e.pickedPath.empty() && hooks.remember) hooks.remember(ToLower(r.Exe), e.pickedPath);
  if (!hooks.routing && !remove) msg += " Routing is not on yet.";
  return {.closed = true, .toast = msg};
}

}  // namespace lc::gui
