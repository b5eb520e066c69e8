// Reading and writing the rules file (declared in rules.h).
//
// Reading decodes the events of the JSON reader (base/json.h) straight into the records, so that
// the memory a file costs is its records and nothing in between: no tree of the whole text is
// built. Keys match the records' keys exactly or else ignoring ASCII case, a repeated key's last
// value wins (a repeated cap table adds to the first), and null leaves a field empty. Decoding stops
// at the first problem, which names its place: a value of the wrong kind ("line 4, column 17:
// \"limit_down_mbit\" must be a number, not text"), a key no record defines ("line 9: unknown key
// \"adaptr\" in rule 2"), a speed cap in neither of its forms, more than MaxRules rules or more than
// MaxEntries list and table entries (so that what a file costs in memory is bounded by a small
// multiple of the largest file read, whatever its shape).
//
// Writing builds the document with nlohmann-json and prints it in the file's indented form.

#include "policy/rules.h"

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/folders.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/shared_file.h"
#include "base/text.h"
#include "base/value_text.h"
#include "links/speed_json.h"

namespace lc::policy {

namespace {

// The fields of the records, by the kind of value each takes.
enum class Field {
  None,
  // File
  DefaultAdapter,
  Rules,
  FileCaps,
  // Rule
  Name,
  Exe,
  Adapter,
  Balance,
  Failover,
  OnDown,
  Disabled,
  DNS,
  LimitDown,
  LimitUp,
  RuleCaps,
  CapGB,
  CapPer,
  Fastest,
};

struct KeySpec {
  std::string_view name;
  Field field;
};

constexpr KeySpec kFileKeys[] = {
    {"default_adapter", Field::DefaultAdapter}, {"rules", Field::Rules}, {"adapter_limits_mbit", Field::FileCaps}};
constexpr KeySpec kRuleKeys[] = {
    {"name", Field::Name},
    {"exe", Field::Exe},
    {"adapter", Field::Adapter},
    {"balance", Field::Balance},
    {"failover", Field::Failover},
    {"on_down", Field::OnDown},
    {"disabled", Field::Disabled},
    {"dns", Field::DNS},
    {"limit_down_mbit", Field::LimitDown},
    {"limit_up_mbit", Field::LimitUp},
    {"adapter_limits_mbit", Field::RuleCaps},
    {"cap_gb", Field::CapGB},
    {"cap_per", Field::CapPer},
    {"fastest", Field::Fastest},
};

// The key a member's name stands for: the same text, or the same ignoring ASCII case.
template <size_t N>
const KeySpec* findKey(const KeySpec (&keys)[N], std::string_view name) {
  for (const KeySpec& k : keys) {
    if (k.name == name) return &k;
  }
  const std::string lower = AsciiLower(name);
  for (const KeySpec& k : keys) {
    if (k.name == lower) return &k;
  }
  return nullptr;
}

class Decoder final : public JsonHandler {
 public:
  explicit Decoder(File& f) : f_(f) {}

  bool Null(size_t at) override { return value(Value{Kind::Null, at}); }
  bool Boolean(bool v, size_t at) override {
    Value x{v ? Kind::True : Kind::False, at};
    x.flag = v;
    return value(x);
  }
  bool Integer(int64_t v, size_t at) override { return number(static_cast<double>(v), at); }
  bool Unsigned(uint64_t v, size_t at) override { return number(static_cast<double>(v), at); }
  bool Float(double v, size_t at) override { return number(v, at); }
  bool Text(std::string& v, size_t at) override {
    Value x{Kind::Text, at};
    x.text = &v;
    return value(x);
  }
  bool Key(std::string& name, size_t at) override;
  bool StartObject(size_t at) override { return value(Value{Kind::Object, at}); }
  bool StartArray(size_t at) override { return value(Value{Kind::List, at}); }
  bool EndObject() override { return close(); }
  bool EndArray() override { return close(); }

 private:
  enum class Kind { Null, True, False, Number, Text, List, Object };
  // One value as it arrives; a list or object is its opening.
  struct Value {
    Kind kind;
    size_t at;
    bool flag = false;
    double number = 0;
    std::string* text = nullptr;
  };
  // What is open: the file object, the rule list, a rule, a list of texts, a cap table, a cap.
  enum class Frame { File, Rules, Rule, Texts, Caps, Cap };
  struct Open {
    Frame frame;
    Field field = Field::None;          // File, Rule: the member whose value comes next
    std::string_view key{};             // Texts: the list's key; Rule, File: the pending key's name
    std::vector<std::string>* texts{};  // Texts
    SpeedTable* caps{};                 // Caps, Cap
    std::string capName{};              // Caps: the pending adapter name; Cap: its name
    Speed speed{};                      // Cap
    double* capField{};                 // Cap: the direction whose value comes next
  };

  static std::string_view kindName(Kind k) {
    switch (k) {
      case Kind::Null:
        return "null";
      case Kind::True:
        return "true";
      case Kind::False:
        return "false";
      case Kind::Number:
        return "a number";
      case Kind::Text:
        return "text";
      case Kind::List:
        return "a list";
      case Kind::Object:
        return "an object";
    }
    return "a value";
  }

  bool number(double v, size_t at) {
    Value x{Kind::Number, at};
    x.number = v;
    return value(x);
  }
  bool value(const Value& v);
  bool member(Open& o, const Value& v);
  bool textsEntry(Open& o, const Value& v);
  bool capsEntry(Open& o, const Value& v);
  bool capMember(Open& o, const Value& v);
  bool close();

  bool wrongKind(const Value& v, std::string_view what, std::string_view want) {
    Problem(v.at, fmt::format("{} must be {}, not {}", what, want, kindName(v.kind)));
    return false;
  }
  bool notACap(size_t at, const Open& o) {
    Problem(at, fmt::format("\"adapter_limits_mbit\" for {}: {}", Quote(o.capName), links::SpeedFormError));
    return false;
  }
  Rule& rule() { return f_.Rules.back(); }
  // Counts one more list or table entry; false (with the problem) past MaxEntries.
  bool entry(size_t at) {
    if (++entries_ <= MaxEntries) return true;
    Problem(at, fmt::format("more than {} entries in lists and speed-cap tables", MaxEntries), true);
    return false;
  }

  File& f_;
  size_t entries_ = 0;
  std::vector<Open> open_;
  bool done_ = false;  // the top-level value has been read
};

bool Decoder::Key(std::string& name, size_t at) {
  Open& o = open_.back();
  switch (o.frame) {
    case Frame::File:
    case Frame::Rule: {
      const bool isFile = o.frame == Frame::File;
      const KeySpec* k = isFile ? findKey(kFileKeys, name) : findKey(kRuleKeys, name);
      if (k == nullptr) {
        Problem(at,
                isFile ? fmt::format("unknown key {}", Quote(name))
                       : fmt::format("unknown key {} in rule {}", Quote(name), f_.Rules.size()),
                true);
        return false;
      }
      o.field = k->field;
      o.key = k->name;
      return true;
    }
    case Frame::Caps:
      o.capName = std::move(name);
      return true;
    case Frame::Cap:
      // The cap's own keys are exact: "Down" is not "down".
      if (name == "down") {
        o.capField = &o.speed.Down;
      } else if (name == "up") {
        o.capField = &o.speed.Up;
      } else {
        return notACap(at, o);
      }
      return true;
    default:
      return false;  // the parser sends keys only inside objects
  }
}

bool Decoder::value(const Value& v) {
  if (open_.empty()) {
    if (done_) return false;
    done_ = true;
    if (v.kind == Kind::Null) return true;  // a file of null reads as empty
    if (v.kind != Kind::Object) {
      Problem(v.at, fmt::format("the file must hold one JSON object, not {}", kindName(v.kind)));
      return false;
    }
    open_.push_back(Open{Frame::File});
    return true;
  }
  Open& o = open_.back();
  switch (o.frame) {
    case Frame::File:
    case Frame::Rule:
      return member(o, v);
    case Frame::Rules:
      if (v.kind != Kind::Object && v.kind != Kind::Null) {
        return wrongKind(v, fmt::format("rule {}", f_.Rules.size() + 1), "an object");
      }
      if (f_.Rules.size() >= MaxRules) {
        Problem(v.at, fmt::format("more than {} rules", MaxRules), true);
        return false;
      }
      f_.Rules.emplace_back();
      if (v.kind == Kind::Object) open_.push_back(Open{Frame::Rule});
      return true;
    case Frame::Texts:
      return textsEntry(o, v);
    case Frame::Caps:
      return capsEntry(o, v);
    case Frame::Cap:
      return capMember(o, v);
  }
  return false;
}

bool Decoder::member(Open& o, const Value& v) {
  const std::string what = fmt::format("\"{}\"", o.key);
  auto text = [&](std::string& out) {
    if (v.kind == Kind::Null) return true;
    if (v.kind != Kind::Text) return wrongKind(v, what, "text");
    out = std::move(*v.text);
    return true;
  };
  auto flag = [&](bool& out) {
    if (v.kind == Kind::Null) return true;
    if (v.kind != Kind::True && v.kind != Kind::False) return wrongKind(v, what, "true or false");
    out = v.flag;
    return true;
  };
  auto number = [&](double& out) {
    if (v.kind == Kind::Null) return true;
    if (v.kind != Kind::Number) return wrongKind(v, what, "a number");
    out = v.number;
    return true;
  };
  auto texts = [&](std::vector<std::string>& out) {
    if (v.kind == Kind::Null) {
      out.clear();
      return true;
    }
    if (v.kind != Kind::List) return wrongKind(v, what, "a list of texts");
    out.clear();
    Open list{Frame::Texts};
    list.key = o.key;
    list.texts = &out;
    open_.push_back(std::move(list));
    return true;
  };
  // A repeated table adds to the first, as a repeated key within one table replaces its entry.
  auto caps = [&](SpeedTable& out) {
    if (v.kind == Kind::Null) {
      out.clear();
      return true;
    }
    if (v.kind != Kind::Object) return wrongKind(v, what, "an object of adapter names and speed caps");
    Open table{Frame::Caps};
    table.caps = &out;
    open_.push_back(std::move(table));
    return true;
  };
  // o may move when a frame is pushed: the field is read first.
  const Field field = o.field;
  o.field = Field::None;
  switch (field) {
    case Field::DefaultAdapter:
      return text(f_.DefaultAdapter);
    case Field::Rules:
      if (v.kind == Kind::Null) {
        f_.Rules.clear();
        return true;
      }
      if (v.kind != Kind::List) return wrongKind(v, what, "a list of rules");
      f_.Rules.clear();
      open_.push_back(Open{Frame::Rules});
      return true;
    case Field::FileCaps:
      return caps(f_.AdapterLimits);
    case Field::Name:
      return text(rule().Name);
    case Field::Exe:
      return text(rule().Exe);
    case Field::Adapter:
      return text(rule().Adapter);
    case Field::Balance:
      return texts(rule().Balance);
    case Field::Failover:
      return texts(rule().Failover);
    case Field::OnDown:
      return text(rule().OnDown);
    case Field::Disabled:
      return flag(rule().Disabled);
    case Field::DNS:
      return texts(rule().DNS);
    case Field::LimitDown:
      return number(rule().LimitDown);
    case Field::LimitUp:
      return number(rule().LimitUp);
    case Field::RuleCaps:
      return caps(rule().AdapterLimits);
    case Field::CapGB:
      return number(rule().CapGB);
    case Field::CapPer:
      return text(rule().CapPer);
    case Field::Fastest:
      return flag(rule().Fastest);
    case Field::None:
      break;
  }
  return false;
}

bool Decoder::textsEntry(Open& o, const Value& v) {
  if (!entry(v.at)) return false;
  if (v.kind == Kind::Null) {
    o.texts->emplace_back();
    return true;
  }
  if (v.kind != Kind::Text) return wrongKind(v, fmt::format("the entries of \"{}\"", o.key), "text");
  o.texts->push_back(std::move(*v.text));
  return true;
}

bool Decoder::capsEntry(Open& o, const Value& v) {
  if (!entry(v.at)) return false;
  switch (v.kind) {
    case Kind::Number:
      (*o.caps)[o.capName] = Speed{v.number, v.number};
      return true;
    case Kind::Null:
      (*o.caps)[o.capName] = Speed{};
      return true;
    case Kind::Object: {
      Open cap{Frame::Cap};
      cap.caps = o.caps;
      cap.capName = std::move(o.capName);
      open_.push_back(std::move(cap));
      return true;
    }
    default:
      return notACap(v.at, o);
  }
}

bool Decoder::capMember(Open& o, const Value& v) {
  if (v.kind == Kind::Null) return true;  // a direction given as null has no cap, as one left out
  if (v.kind != Kind::Number) return notACap(v.at, o);
  *o.capField = v.number;
  return true;
}

bool Decoder::close() {
  Open& o = open_.back();
  if (o.frame == Frame::Cap) (*o.caps)[o.capName] = o.speed;
  open_.pop_back();
  return true;
}

// ---- writing

nlohmann::ordered_json capsJSON(const SpeedTable& caps) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, s] : caps) out[name] = links::ToOrderedJSON(s);
  return out;
}

nlohmann::ordered_json ruleJSON(const Rule& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) out[key] = v;
  };
  auto number = [&](const char* key, double v) {
    if (v != 0) out[key] = v;
  };
  text("name", r.Name);
  out["exe"] = r.Exe;
  text("adapter", r.Adapter);
  list("balance", r.Balance);
  list("failover", r.Failover);
  text("on_down", r.OnDown);
  if (r.Disabled) out["disabled"] = true;
  list("dns", r.DNS);
  number("limit_down_mbit", r.LimitDown);
  number("limit_up_mbit", r.LimitUp);
  if (!r.AdapterLimits.empty()) out["adapter_limits_mbit"] = capsJSON(r.AdapterLimits);
  number("cap_gb", r.CapGB);
  text("cap_per", r.CapPer);
  if (r.Fastest) out["fastest"] = true;
  return out;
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
  File f;
  Decoder d(f);
  if (Error e = ReadJsonEvents(text, path, JsonLimits{MaxFileBytes, 64}, d)) return Fail(std::move(e));
  return newSet(f.DefaultAdapter, std::move(f.Rules), f.AdapterLimits);
}

Result<Loaded> load(const std::string& path) {
  Result<std::string> text = ReadFileLimited(PathFromUtf8(path), MaxFileBytes);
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
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!f.DefaultAdapter.empty()) doc["default_adapter"] = f.DefaultAdapter;
  nlohmann::ordered_json& rules = doc["rules"] = nlohmann::ordered_json::array();
  for (const Rule& r : f.Rules) rules.push_back(ruleJSON(r));
  if (!f.AdapterLimits.empty()) doc["adapter_limits_mbit"] = capsJSON(f.AdapterLimits);
  return IndentedJson(doc) + "\n";
}

namespace {

// SaveFile's work, for a caller that holds the file's lock.
Error saveLocked(const std::filesystem::path& path, const File& f) {
  if (Result<Set> s = newSet(f.DefaultAdapter, f.Rules, f.AdapterLimits); !s) return s.error();
  return WriteFileAtomic(path, EncodeFile(f), 0644);
}

}  // namespace

Error SaveFile(const std::string& path, const File& f) {
  if (Result<Set> s = newSet(f.DefaultAdapter, f.Rules, f.AdapterLimits); !s) return s.error();
  const std::filesystem::path p = PathFromUtf8(path);
  // The lock makes the folder too.
  Result<FileLock> lock = FileLock::Acquire(p);
  if (!lock) return lock.error();
  return saveLocked(p, f);
}

Error EditFile(const std::string& path, const std::function<Error(File&)>& change) {
  const std::filesystem::path p = PathFromUtf8(path);
  Result<FileLock> lock = FileLock::Acquire(p);
  if (!lock) return lock.error();
  Result<File> f = LoadFile(path);
  if (!f) return f.error();
  if (Error e = change(*f)) return e;
  return saveLocked(p, *f);
}

Error SaveRules(const std::string& path, std::vector<Rule> rules) {
  const std::filesystem::path p = PathFromUtf8(path);
  Result<FileLock> lock = FileLock::Acquire(p);
  if (!lock) return lock.error();
  File f;
  if (Result<File> current = LoadFile(path)) f = std::move(*current);
  f.Rules = std::move(rules);
  return saveLocked(p, f);
}

}  // namespace lc::policy
