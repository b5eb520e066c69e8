// Reading and writing the rules file (declared in rules.h).
//
// Decoding walks the tree of json_reader.h into the records. Like the common JSON decoders it
// matches keys to fields exactly or else ignoring ASCII case (a later repeat of a key wins), lets
// null leave a field as it is, and on a value of the wrong type remembers the first such problem,
// goes on, and reports it at the end: "json: cannot unmarshal number into struct field
// Rule.rules.exe of type string" names the record, the key path and the type. A key that no record
// defines is reported the same way ("json: unknown field \"x\""). A speed cap is read by the speed
// cap's own reader, whose error ends decoding at once.

#include "policy/rules.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/folders.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/value_text.h"
#include "links/speed_json.h"
#include "policy/json_reader.h"

namespace lc::policy {

namespace {

// The largest rules file read: far above any real one (a few kilobytes), so a damaged file is refused
// before it costs memory.
const size_t kMaxFileBytes = JsonLimits{}.maxBytes;

class Decoder {
 public:
  // text is the text the tree was read from.
  explicit Decoder(std::string_view text) : text_(text) {}

  // The first remembered problem, or none.
  Error saved;

  // Decodes the whole file; an error returned here ends decoding at once.
  Error Top(const JSONValue& v, File& f) {
    if (v.kind == JSONValue::Kind::Null) return Error{};
    if (v.kind != JSONValue::Kind::Object) {
      typeError(v, "policy.File");
      return Error{};
    }
    const std::string outer = record_;
    record_ = "File";
    for (const auto& [name, member] : v.members) {
      Error e;
      if (field(name, "default_adapter")) {
        text(member, f.DefaultAdapter);
      } else if (field(name, "rules")) {
        e = rules(member, f.Rules);
      } else if (field(name, "adapter_limits_mbit")) {
        e = caps(member, f.AdapterLimits);
      } else {
        unknown(name);
        continue;
      }
      path_.pop_back();
      if (e) return e;
    }
    record_ = outer;
    return Error{};
  }

 private:
  // Whether name is the key (exactly or ignoring ASCII case); if so the key joins the path.
  bool field(std::string_view name, std::string_view key) {
    if (name != key && AsciiLower(name) != key) return false;
    path_.emplace_back(key);
    return true;
  }
  void unknown(std::string_view name) {
    if (!saved) saved = Errorf("json: unknown field {}", Quote(name));
  }
  void typeError(const JSONValue& v, std::string_view type, std::string_view what = {}) {
    if (saved) return;
    std::string value = what.empty() ? std::string(KindName(v)) : std::string(what);
    if (path_.empty()) {
      saved = Errorf("json: cannot unmarshal {} into value of type {}", value, type);
      return;
    }
    std::string field;
    for (const std::string& p : path_) field += (field.empty() ? "" : ".") + p;
    saved = Errorf("json: cannot unmarshal {} into struct field {}.{} of type {}", value, record_, field, type);
  }

  void text(const JSONValue& v, std::string& out) {
    if (v.kind == JSONValue::Kind::Null) return;
    if (v.kind != JSONValue::Kind::String) return typeError(v, "string");
    out = v.text;
  }
  void boolean(const JSONValue& v, bool& out) {
    if (v.kind == JSONValue::Kind::Null) return;
    if (v.kind != JSONValue::Kind::Bool) return typeError(v, "bool");
    out = v.boolean;
  }
  void number(const JSONValue& v, double& out) {
    if (v.kind == JSONValue::Kind::Null) return;
    if (v.kind != JSONValue::Kind::Number) return typeError(v, "float64");
    Result<double> n = ParseFloat(v.text);
    // A literal beyond the range of a double (1e400) is a value of the wrong size, not infinity.
    if (!n || std::isinf(*n)) return typeError(v, "float64", fmt::format("number {}", v.text));
    out = *n;
  }
  void texts(const JSONValue& v, std::vector<std::string>& out) {
    if (v.kind == JSONValue::Kind::Null) {
      out.clear();
      return;
    }
    if (v.kind != JSONValue::Kind::Array) return typeError(v, "[]string");
    out.assign(v.items.size(), std::string());
    for (size_t i = 0; i < v.items.size(); i++) text(v.items[i], out[i]);
  }

  Error rules(const JSONValue& v, std::vector<Rule>& out) {
    if (v.kind == JSONValue::Kind::Null) {
      out.clear();
      return Error{};
    }
    if (v.kind != JSONValue::Kind::Array) {
      typeError(v, "[]policy.Rule");
      return Error{};
    }
    out.assign(v.items.size(), Rule{});
    for (size_t i = 0; i < v.items.size(); i++) {
      if (Error e = rule(v.items[i], out[i])) return e;
    }
    return Error{};
  }

  Error rule(const JSONValue& v, Rule& r) {
    if (v.kind == JSONValue::Kind::Null) return Error{};
    if (v.kind != JSONValue::Kind::Object) {
      typeError(v, "policy.Rule");
      return Error{};
    }
    const std::string outer = record_;
    record_ = "Rule";
    for (const auto& [name, member] : v.members) {
      Error e;
      if (field(name, "name")) {
        text(member, r.Name);
      } else if (field(name, "exe")) {
        text(member, r.Exe);
      } else if (field(name, "adapter")) {
        text(member, r.Adapter);
      } else if (field(name, "balance")) {
        texts(member, r.Balance);
      } else if (field(name, "failover")) {
        texts(member, r.Failover);
      } else if (field(name, "on_down")) {
        text(member, r.OnDown);
      } else if (field(name, "disabled")) {
        boolean(member, r.Disabled);
      } else if (field(name, "dns")) {
        texts(member, r.DNS);
      } else if (field(name, "limit_down_mbit")) {
        number(member, r.LimitDown);
      } else if (field(name, "limit_up_mbit")) {
        number(member, r.LimitUp);
      } else if (field(name, "adapter_limits_mbit")) {
        e = caps(member, r.AdapterLimits);
      } else if (field(name, "cap_gb")) {
        number(member, r.CapGB);
      } else if (field(name, "cap_per")) {
        text(member, r.CapPer);
      } else if (field(name, "fastest")) {
        boolean(member, r.Fastest);
      } else {
        unknown(name);
        continue;
      }
      path_.pop_back();
      if (e) return e;
    }
    record_ = outer;
    return Error{};
  }

  Error caps(const JSONValue& v, SpeedTable& out) {
    if (v.kind == JSONValue::Kind::Null) {
      out.clear();
      return Error{};
    }
    if (v.kind != JSONValue::Kind::Object) {
      typeError(v, "map[string]links.Speed");
      return Error{};
    }
    for (const auto& [name, member] : v.members) {
      Result<Speed> s = speed(member);
      if (!s) return s.error();
      out[name] = *s;
    }
    return Error{};
  }

  // A speed cap is read by its own reader, from the value's text.
  Result<Speed> speed(const JSONValue& v) const { return links::UnmarshalJSON(text_.substr(v.offset, v.length)); }

  std::string_view text_;
  std::string record_;             // the record whose field is being read
  std::vector<std::string> path_;  // the keys of the fields being read, outermost first
};

// ---- writing

void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void appendSpeed(std::string& out, const Speed& s, int level) {
  if (s.Down == s.Up) {
    AppendJSONNumber(out, s.Down);
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [name, v] : {std::pair<const char*, double>{"down", s.Down}, {"up", s.Up}}) {
    if (v == 0) continue;
    if (!first) out.push_back(',');
    first = false;
    indent(out, level + 1);
    AppendJSONString(out, name);
    out += ": ";
    AppendJSONNumber(out, v);
  }
  if (!first) indent(out, level);
  out.push_back('}');
}

// Writes members of one object: each call adds ",\n<indent>" as needed, the key and ": ".
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int level) : out_(out), level_(level) { out_.push_back('{'); }
  std::string& Key(std::string_view key) {
    if (any_) out_.push_back(',');
    any_ = true;
    indent(out_, level_ + 1);
    AppendJSONString(out_, key);
    out_ += ": ";
    return out_;
  }
  void Close() {
    if (any_) indent(out_, level_);
    out_.push_back('}');
  }
  int Inner() const { return level_ + 1; }

 private:
  std::string& out_;
  int level_;
  bool any_ = false;
};

void appendCaps(std::string& out, const SpeedTable& caps, int level) {
  ObjectWriter o(out, level);
  for (const auto& [name, s] : caps) appendSpeed(o.Key(name), s, o.Inner());
  o.Close();
}

void appendTexts(std::string& out, const std::vector<std::string>& items, int level) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.push_back(',');
    indent(out, level + 1);
    AppendJSONString(out, items[i]);
  }
  if (!items.empty()) indent(out, level);
  out.push_back(']');
}

void appendRule(std::string& out, const Rule& r, int level) {
  ObjectWriter o(out, level);
  auto textKey = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) AppendJSONString(o.Key(key), v);
  };
  auto listKey = [&](std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) appendTexts(o.Key(key), v, o.Inner());
  };
  auto numberKey = [&](std::string_view key, double v) {
    if (v != 0) AppendJSONNumber(o.Key(key), v);
  };
  textKey("name", r.Name);
  AppendJSONString(o.Key("exe"), r.Exe);
  textKey("adapter", r.Adapter);
  listKey("balance", r.Balance);
  listKey("failover", r.Failover);
  textKey("on_down", r.OnDown);
  if (r.Disabled) o.Key("disabled") += "true";
  listKey("dns", r.DNS);
  numberKey("limit_down_mbit", r.LimitDown);
  numberKey("limit_up_mbit", r.LimitUp);
  if (!r.AdapterLimits.empty()) appendCaps(o.Key("adapter_limits_mbit"), r.AdapterLimits, o.Inner());
  numberKey("cap_gb", r.CapGB);
  textKey("cap_per", r.CapPer);
  if (r.Fastest) o.Key("fastest") += "true";
  o.Close();
}

}  // namespace

std::string DefaultPath() { return DefaultPathIn(Dir()); }

std::string DefaultPathIn(const std::string& folder) {
  std::filesystem::path dir = PathFromUtf8(folder);
  std::error_code ec;
  if (std::filesystem::exists(dir / "config.json", ec)) return PathToUtf8(dir / "config.json");
  return PathToUtf8(dir / "rules.json");
}

Result<Set> parse(std::string_view path, std::string_view text) {
  Result<JSONValue> tree = ReadJSON(text, JsonLimits{}.maxDepth);
  if (!tree) return Fail(Wrap(path, tree.error()));
  File f;
  Decoder d(text);
  Error e = d.Top(*tree, f);
  if (!e) e = d.saved;
  if (e) return Fail(Wrap(path, e));
  return newSet(f.DefaultAdapter, std::move(f.Rules), f.AdapterLimits);
}

Result<Loaded> load(const std::string& path) {
  Result<std::string> text = ReadFileLimited(PathFromUtf8(path), kMaxFileBytes);
  if (!text) {
    if (IsNotExist(text.error())) return Loaded{};
    return Fail(text.error());
  }
  Result<Set> set = parse(path, *text);
  if (!set) return Fail(set.error());
  return Loaded{std::move(*set), std::move(*text)};
}

Result<std::vector<Rule>> LoadRules(const std::string& path) {
  Result<Loaded> l = load(path);
  if (!l) return Fail(l.error());
  return l->set.Rules();
}

Result<File> LoadFile(const std::string& path) {
  Result<Loaded> l = load(path);
  if (!l) return Fail(l.error());
  return File{l->set.Default, l->set.Rules(), l->set.AdapterLimits};
}

std::string EncodeFile(const File& f) {
  std::string out;
  ObjectWriter o(out, 0);
  if (!f.DefaultAdapter.empty()) AppendJSONString(o.Key("default_adapter"), f.DefaultAdapter);
  std::string& rules = o.Key("rules");
  rules.push_back('[');
  for (size_t i = 0; i < f.Rules.size(); i++) {
    if (i > 0) rules.push_back(',');
    indent(rules, 2);
    appendRule(rules, f.Rules[i], 2);
  }
  if (!f.Rules.empty()) indent(rules, 1);
  rules.push_back(']');
  if (!f.AdapterLimits.empty()) appendCaps(o.Key("adapter_limits_mbit"), f.AdapterLimits, 1);
  o.Close();
  out.push_back('\n');
  return out;
}

Error SaveFile(const std::string& path, const File& f) {
  if (Result<Set> s = newSet(f.DefaultAdapter, f.Rules, f.AdapterLimits); !s) return s.error();
  std::filesystem::path p = PathFromUtf8(path);
  if (p.has_parent_path()) {
    if (Error e = MakeDirs(p.parent_path(), 0755)) return e;
  }
  return WriteFileAtomic(p, EncodeFile(f), 0644);
}

Error SaveRules(const std::string& path, std::vector<Rule> rules) {
  File f;
  if (Result<File> current = LoadFile(path)) f = std::move(*current);
  f.Rules = std::move(rules);
  return SaveFile(path, f);
}

}  // namespace lc::policy
