#include "app/flags.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "base/value_text.h"

namespace lc::app {

namespace {

// Reads an integer in the forms a programmer writes: decimal, 0x hexadecimal, 0o or 0 octal,
// 0b binary, with an optional sign.
Result<long long> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) negative = s[0] == '-', s.remove_prefix(1);
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return Fail(MakeError("parse error"));
  unsigned long long v = 0;
  bool overflow = false;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10 : 99;
    if (d >= base) return Fail(MakeError("parse error"));
    if (v > (ULLONG_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) overflow = true;
    if (!overflow) v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  unsigned long long limit = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
  if (overflow || v > limit) return Fail(MakeError("value out of range"));
  return negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

class StringValue : public FlagValue {
 public:
  StringValue(std::string* p, std::string v) : p_(p) { *p_ = std::move(v); }
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return Error{};
  }
  std::string String() const override { return *p_; }
  std::string_view TypeName() const override { return "string"; }
  bool IsText() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  BoolValue(bool* p, bool v) : p_(p) { *p_ = v; }
  Error Set(std::string_view text) override {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::ranges::find(yes, text) != std::end(yes))
      *p_ = true;
    else if (std::ranges::find(no, text) != std::end(no))
      *p_ = false;
    else
      return MakeError("parse error");
    return Error{};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string ZeroString() const override { return "false"; }
  std::string_view TypeName() const override { return ""; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

class IntValue : public FlagValue {
 public:
  IntValue(int* p, int v) : p_(p) { *p_ = v; }
  Error Set(std::string_view text) override {
    auto v = parseInteger(text);
    if (!v) return v.error();
    if (*v < INT_MIN || *v > INT_MAX) return MakeError("value out of range");
    *p_ = static_cast<int>(*v);
    return Error{};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string ZeroString() const override { return "0"; }
  std::string_view TypeName() const override { return "int"; }

 private:
  int* p_;
};

class DurationValue : public FlagValue {
 public:
  DurationValue(std::chrono::nanoseconds* p, std::chrono::nanoseconds v) : p_(p) { *p_ = v; }
  Error Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d) return d.error();
    *p_ = *d;
    return Error{};
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string ZeroString() const override { return "0s"; }
  std::string_view TypeName() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::add(FlagValue* value, std::string_view name, std::string_view help) {
  LC_ASSERT(find(name) == nullptr);
  flags_.push_back(Flag{std::string(name), std::string(help), value, value->String()});
}

void FlagSet::String(std::string* target, std::string_view name, std::string value, std::string_view help) {
  owned_.push_back(std::make_unique<StringValue>(target, std::move(value)));
  add(owned_.back().get(), name, help);
}

void FlagSet::Bool(bool* target, std::string_view name, bool value, std::string_view help) {
  owned_.push_back(std::make_unique<BoolValue>(target, value));
  add(owned_.back().get(), name, help);
}

void FlagSet::Int(int* target, std::string_view name, int value, std::string_view help) {
  owned_.push_back(std::make_unique<IntValue>(target, value));
  add(owned_.back().get(), name, help);
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string_view name, std::chrono::nanoseconds value,
                       std::string_view help) {
  owned_.push_back(std::make_unique<DurationValue>(target, value));
  add(owned_.back().get(), name, help);
}

void FlagSet::Var(FlagValue* value, std::string_view name, std::string_view help) { add(value, name, help); }

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);
  for (const Flag* f : sorted) {
    std::string line = fmt::format("  -{}", f->name);
    std::string_view type = f->value->TypeName();
    if (!type.empty()) line.append(" ").append(type);
    // A one-letter boolean flag keeps its help on the same line.
    line.append(line.size() <= 4 ? "\t" : "\n    \t");
    for (char c : f->help) {
      if (c == '\n')
        line.append("\n    \t");
      else
        line.push_back(c);
    }
    if (f->defValue != f->value->ZeroString()) {
      line += f->value->IsText() ? fmt::format(" (default {})", Quote(f->defValue))
                                 : fmt::format(" (default {})", f->defValue);
    }
    out.append(line).append("\n");
  }
  return out;
}

FlagExit FlagSet::fail(const std::string& problem) const { return FlagExit{2, problem + "\n" + Usage()}; }

std::optional<FlagExit> FlagSet::parseOne(std::span<const std::string> words, size_t& i, bool& done) {
  const std::string& word = words[i];
  if (word.size() < 2 || word[0] != '-') {
    done = true;
    return std::nullopt;
  }
  size_t dashes = 1;
  if (word[1] == '-') {
    dashes = 2;
    if (word.size() == 2) {  // "--" ends the flags and is dropped
      i++;
      done = true;
      return std::nullopt;
    }
  }
  std::string_view name = std::string_view(word).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
  i++;

  std::optional<std::string_view> value;
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const Flag* flag = find(name);
  if (flag == nullptr) {
    if (name == "h" || name == "help") return FlagExit{0, Usage()};
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  if (flag->value->IsBool()) {
    if (Error e = flag->value->Set(value.value_or("true"))) {
      return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name, e.message));
    }
    return std::nullopt;
  }
  if (!value) {
    if (i >= words.size()) return fail(fmt::format("flag needs an argument: -{}", name));
    value = words[i++];
  }
  if (Error e = flag->value->Set(*value)) {
    return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, e.message));
  }
  return std::nullopt;
}

std::optional<FlagExit> FlagSet::Parse(std::span<const std::string> words) {
  size_t i = 0;
  bool done = false;
  while (i < words.size() && !done) {
    if (auto exit = parseOne(words, i, done)) return exit;
  }
  args_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return std::nullopt;
}

}  // namespace lc::app
