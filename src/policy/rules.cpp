#include "policy/rules.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/program.h"
#include "base/text.h"
#include "base/value_text.h"

namespace lc::policy {

namespace {

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
std::string key(std::string_view s) { return ToLower(TrimSpace(s)); }

std::string slashed(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Lexical cleaning of a slash path: repeated separators collapse, "." elements go, ".." removes the
// element before it, a trailing separator goes. A leading "/" or a drive "X:/" is a root that ".."
// cannot climb above; a relative path keeps the ".." it cannot resolve. An empty path is ".".
std::string clean(std::string_view p) {
  std::string root;
  if (!p.empty() && p[0] == '/') {
    root = "/";
    p.remove_prefix(1);
  } else if (p.size() >= 3 && p[1] == ':' && p[2] == '/' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) {
    root = std::string(p.substr(0, 3));
    p.remove_prefix(3);
  }
  std::vector<std::string_view> parts;
  for (std::string_view e : Split(p, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (root.empty()) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// The last element of a slash path, trailing separators ignored.
std::string_view lastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t cut = p.rfind('/');
  return cut == std::string_view::npos || p.size() == 1 ? p : p.substr(cut + 1);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool isPathRule(std::string_view exe) { return exe.find_first_of("/\\") != std::string_view::npos; }

// Checks a table of caps and returns the ones that cap something, under trimmed names.
Result<SpeedTable> checkCaps(const SpeedTable& caps) {
  SpeedTable out;
  std::set<std::string> seen;
  for (const auto& [raw, speed] : caps) {
    std::string name = trimmed(raw);
    if (name.empty() || EqualFold(name, "merge")) {
      return Fail(MakeError("\"adapter_limits_mbit\" needs an adapter name, as \"lanecaster list\" shows it"));
    }
    if (!seen.insert(ToLower(name)).second) {
      return Fail(Errorf("\"adapter_limits_mbit\" lists adapter {} twice", Quote(name)));
    }
    if (Error e = links::Check(speed)) {
      return Fail(WrapAs(fmt::format("\"adapter_limits_mbit\" for {} {}", Quote(name), e.message), e));
    }
    if (links::Limits(speed)) out[name] = speed;
  }
  return out;
}

// The entries of a list named list, trimmed and lower-cased, must be non-empty, never "merge" and
// not yet taken; each one is taken in turn.
Error checkList(std::string_view list, const std::vector<std::string>& entries, std::set<std::string>& taken) {
  for (const std::string& entry : entries) {
    std::string k = key(entry);
    if (k.empty()) return Errorf("an adapter in {} is empty", Quote(list));
    if (k == "merge") {
      return Errorf("{} cannot contain \"merge\": use on_down \"merge\", or \"adapter\": \"merge\"", Quote(list));
    }
    if (!taken.insert(k).second) return Errorf("adapter {} is listed twice", Quote(entry));
  }
  return Error{};
}

Error checkAdapters(const Rule& r) {
  std::string adapter = trimmed(r.Adapter);
  if (!r.Balance.empty() && !adapter.empty()) return MakeError("give \"adapter\" or \"balance\", not both");
  if (!r.Balance.empty() && !r.Failover.empty()) {
    return MakeError("\"failover\" is for a pinned app; a balanced app already skips adapters that are down");
  }
  if (r.Balance.size() == 1) return MakeError("\"balance\" needs at least two adapters; use \"adapter\" for one");
  std::set<std::string> taken;
  if (r.Balance.size() >= 2) return checkList("balance", r.Balance, taken);
  if (!adapter.empty()) {
    taken.insert(ToLower(adapter));
    return checkList("failover", r.Failover, taken);
  }
  return MakeError("give \"adapter\" (one adapter, or \"merge\") or \"balance\" (a list)");
}

bool validNumber(double v) { return std::isfinite(v) && v >= 0 && v <= MaxRuleNumber; }

Error checkRest(const Rule& r) {
  const std::pair<const char*, double> numbers[] = {
      {"limit_down_mbit", r.LimitDown}, {"limit_up_mbit", r.LimitUp}, {"cap_gb", r.CapGB}};
  for (const auto& [name, v] : numbers) {
    if (!validNumber(v)) return Errorf("{} must be a number from 0 up", Quote(name));
  }
  if (!r.CapPer.empty() && r.CapPer != "day" && r.CapPer != "month") {
    return Errorf("\"cap_per\" must be \"day\" or \"month\", got {}", Quote(r.CapPer));
  }
  if (r.DNS.size() > 4) return MakeError("\"dns\" takes at most four servers");
  for (const std::string& entry : r.DNS) {
    std::optional<net::IP> ip = net::ParseIP(TrimSpace(entry));
    if (!ip || net::IsUnspecified(*ip) || net::IsMulticast(*ip)) {
      return Errorf("\"dns\" entry {} is not a server address such as 1.1.1.1", Quote(entry));
    }
  }
  if (Result<SpeedTable> caps = checkCaps(r.AdapterLimits); !caps) return caps.error();
  if (r.Fastest && r.Balance.size() < 2 && !EqualFold(TrimSpace(r.Adapter), "merge")) {
    return MakeError("\"fastest\" needs \"balance\" (two or more adapters) or \"adapter\": \"merge\"");
  }
  return Error{};
}

}  // namespace

std::string norm(std::string_view exe) { return ToLower(clean(slashed(TrimSpace(exe)))); }

bool IsDefaultWord(std::string_view entry) { return EqualFold(TrimSpace(entry), "default"); }

Result<Set> newSet(std::string_view defaultAdapter, std::vector<Rule> rules, const SpeedTable& caps) {
  Set s;
  s.Default = trimmed(defaultAdapter);
  if (EqualFold(s.Default, "merge")) return Fail(MakeError("default_adapter must be an adapter name, not \"merge\""));
  Result<SpeedTable> fileCaps = checkCaps(caps);
  if (!fileCaps) return Fail(fileCaps.error());
  s.AdapterLimits = std::move(*fileCaps);
  s.keys.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); i++) {
    const Rule& r = rules[i];
    const size_t n = i + 1;
    // The exe as written, but never a line break or terminal code in a one-line message.
    auto exe = [&r] { return Printable(r.Exe); };
    if (TrimSpace(r.Exe).empty()) return Fail(Errorf("rule {}: exe is empty", n));
    if (!r.OnDown.empty() && r.OnDown != "block" && r.OnDown != "merge") {
      return Fail(Errorf("rule {} ({}): on_down must be \"block\" or \"merge\", got {}", n, exe(), Quote(r.OnDown)));
    }
    if (Error e = checkAdapters(r)) return Fail(WrapAs(fmt::format("rule {} ({}): {}", n, exe(), e.message), e));
    if (Error e = checkRest(r)) return Fail(WrapAs(fmt::format("rule {} ({}): {}", n, exe(), e.message), e));
    s.keys.push_back(norm(r.Exe));
  }
  s.rules = std::move(rules);
  return s;
}

std::optional<size_t> Set::MatchIndex(std::string_view exe) const {
  if (exe.empty()) return std::nullopt;
  const std::string full = norm(exe);
  const std::string base = ToLower(lastElement(slashed(TrimSpace(exe))));
  const std::string bundle = Bundle(exe);
  const std::string bundleFull = bundle.empty() ? std::string() : norm(bundle);
  const std::string bundleBase = bundle.empty() ? std::string() : ToLower(lastElement(bundle));
  for (size_t i = 0; i < rules.size(); i++) {
    if (rules[i].Disabled) continue;
    const std::string& k = keys[i];
    const bool pathRule = isPathRule(rules[i].Exe);
    if (k == (pathRule ? full : base)) return i;
    if (!bundle.empty() && k.ends_with(".app") && k == (pathRule ? bundleFull : bundleBase)) return i;
  }
  return std::nullopt;
}

std::string Rule::DescribeWith(std::string_view defaultName) const {
  if (!Balance.empty()) return join(Balance, " + ") + ", together";
  if (Adapter == "merge") return "any adapter";
  if (Failover.empty()) return Adapter;
  std::vector<std::string> shown;
  shown.reserve(Failover.size());
  for (const std::string& b : Failover) {
    if (!IsDefaultWord(b)) {
      shown.push_back(b);
    } else if (!defaultName.empty()) {
      shown.push_back(fmt::format("default ({})", defaultName));
    } else {
      shown.push_back("default adapter");
    }
  }
  return fmt::format("{}, backup {}", Adapter, join(shown, ", "));
}

std::vector<net::IP> Rule::DNSAddrs() const {
  std::vector<net::IP> out;
  for (const std::string& entry : DNS) {
    if (std::optional<net::IP> ip = net::ParseIP(TrimSpace(entry))) out.push_back(*ip);
  }
  return out;
}

std::vector<std::string> ResolveFailover(const std::vector<std::string>& backups, std::string_view pinned,
                                         std::string_view defaultName) {
  std::set<std::string> taken{key(pinned)};
  std::vector<std::string> out;
  for (const std::string& b : backups) {
    std::string name = IsDefaultWord(b) ? std::string(defaultName) : b;
    std::string k = key(name);
    if (k.empty() || !taken.insert(k).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::string describeCap(const Speed& s) {
  std::string text = links::String(s);
  if (s.Down == s.Up) text += " each way";
  return text;
}

std::string describeLimits(const SpeedTable& caps) {
  if (caps.empty()) return "none";
  std::string out;
  for (const auto& [name, speed] : caps) {
    if (!out.empty()) out += ", ";
    out += Printable(name) + " " + links::String(speed);  // a log line: no line break from a name
  }
  return out;
}

}  // namespace lc::policy
