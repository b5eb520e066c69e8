#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "base/text.h"
#include "base/value_text.h"

namespace lc {

std::string TextPlace(std::string_view text, size_t offset, bool lineOnly) {
  offset = std::min(offset, text.size());
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset; i++) {
    if (text[i] == '\n') {
      line++;
      lineStart = i + 1;
    }
  }
  if (lineOnly) return fmt::format("line {}", line);
  // Characters, not bytes: every byte but a UTF-8 continuation byte starts one.
  size_t column = 1;
  for (size_t i = lineStart; i < offset; i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) column++;
  }
  return fmt::format("line {}, column {}", line, column);
}

void JsonHandler::Problem(size_t at, std::string message, bool lineOnly) {
  if (!problem_) problem_ = Stop{at, std::move(message), lineOnly};
}

namespace {

bool isBare(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
}

// Follows the bytes as the parser reads them, one at a time and each once, and notes where the
// latest value or key began (its quote, its first digit or letter) and where the latest object or
// list opened. When the parser reports a value, the value's first byte is the latest noted: a
// number is reported after one byte beyond it has been read, and that byte (a comma, a bracket,
// white space) begins no value.
struct Tracker {
  enum class State : uint8_t { Between, Text, Escape, Bare };

  const char* base;
  size_t valueStart = 0;
  size_t containerStart = 0;
  State state = State::Between;

  void see(const char* p) {
    const char c = *p;
    switch (state) {
      case State::Text:
        if (c == '\\') state = State::Escape;
        if (c == '"') state = State::Between;
        return;
      case State::Escape:
        state = State::Text;
        return;
      case State::Bare:
        if (isBare(c)) return;
        state = State::Between;
        break;
      case State::Between:
        break;
    }
    const size_t at = static_cast<size_t>(p - base);
    if (c == '"') {
      valueStart = at;
      state = State::Text;
    } else if (c == '{' || c == '[') {
      containerStart = at;
    } else if (isBare(c)) {
      valueStart = at;
      state = State::Bare;
    }
  }
};

// The parser's input: a pointer that tells the tracker of every byte it passes.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}
  const char& operator*() const { return *p_; }
  TrackingIterator& operator++() {
    t_->see(p_);
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  Tracker* t_;
};

// A number's text for a message: long ones are cut ("1000000000000000000000…").
std::string numberText(std::string_view raw) {
  if (raw.size() <= 24) return std::string(raw);
  return std::string(raw.substr(0, 24)) + "\u2026";
}

// Whether a number's text stands for a value other than zero: a digit other than 0 before any
// exponent.
bool nonZero(std::string_view raw) {
  for (char c : raw) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

struct Why {
  std::string message;
  bool atValue = false;  // the problem is the latest value token (else the byte last read)
};

// The parser's token names in our words.
std::string tokenWords(std::string_view token) {
  if (token == "string literal") return "text";
  if (token == "number literal") return "a number";
  if (token == "true literal") return "true";
  if (token == "false literal") return "false";
  if (token == "null literal") return "null";
  if (token == "end of input") return "the end of the text";
  return std::string(token);  // a bracket, brace, colon or comma, already quoted: '}'
}

// What the parser expected, in our words.
std::string expectedWords(std::string_view expected) {
  if (expected == "'[', '{', or a literal") return "a value";
  if (expected == "string literal") return "a key in double quotes";
  if (expected == "':'") return "':' after the key";
  if (expected == "'}'") return "',' or '}'";
  if (expected == "']'") return "',' or ']'";
  return std::string(expected);
}

// Turns the parser's syntax message ("syntax error while parsing object key - unexpected '}';
// expected string literal") into ours ("expected a key in double quotes, found '}'"). The parser's
// wording is that of the library version we build with; a text it has never produced reads as
// plain "not valid JSON".
Why syntaxWhy(std::string_view what) {
  size_t dash = what.find(" - ");
  std::string_view detail = dash == std::string_view::npos ? what : what.substr(dash + 3);
  if (size_t last = detail.find("; last read:"); last != std::string_view::npos) detail = detail.substr(0, last);
  if (detail.starts_with("unexpected ")) {
    std::string_view rest = detail.substr(11);
    std::string_view token = rest.substr(0, rest.find(';'));
    std::string_view expected;
    if (size_t e = rest.find("; expected "); e != std::string_view::npos) expected = rest.substr(e + 11);
    if (token == "end of input") return {"the text ends before the JSON value is complete"};
    const bool atValue = token.ends_with("literal");
    if (expected == "end of input")
      return {"unexpected " + tokenWords(token) + " after the end of the JSON value", atValue};
    if (expected.empty()) return {"unexpected " + tokenWords(token), atValue};
    return {"expected " + expectedWords(expected) + ", found " + tokenWords(token), atValue};
  }
  if (detail.starts_with("invalid literal")) return {"expected a value (text goes in double quotes)", true};
  if (detail.starts_with("invalid number")) return {"a malformed number", true};
  if (detail.starts_with("invalid string: control character")) {
    // "... control character U+0001 (SOH) must be escaped to \u0001"
    std::string_view rest = detail.substr(34);
    return {fmt::format("a control character ({}) inside text, which must be written as an escape",
                        rest.substr(0, rest.find(' ')))};
  }
  if (detail.starts_with("invalid string: missing closing quote")) return {"text without its closing quote"};
  if (detail.starts_with("invalid string: forbidden character after backslash")) {
    return {"an unknown escape after a backslash"};
  }
  if (detail.starts_with("invalid string: '\\u'")) return {"\\u must be followed by four hexadecimal digits"};
  if (detail.starts_with("invalid string: surrogate")) {
    return {"a \\u escape that is one half of a character without the other"};
  }
  if (detail.starts_with("invalid string: ill-formed UTF-8")) return {"text that is not UTF-8"};
  return {"not valid JSON"};
}

// Passes the parser's events on to a handler, with their places; counts the nesting and refuses
// numbers a double cannot hold.
class SaxAdapter final : public nlohmann::json_sax<nlohmann::json> {
 public:
  SaxAdapter(JsonHandler& handler, const Tracker& tracker, int maxDepth)
      : handler_(handler), tracker_(tracker), maxDepth_(maxDepth) {}

  bool null() override { return handler_.Null(tracker_.valueStart); }
  bool boolean(bool value) override { return handler_.Boolean(value, tracker_.valueStart); }
  bool number_integer(number_integer_t value) override { return handler_.Integer(value, tracker_.valueStart); }
  bool number_unsigned(number_unsigned_t value) override { return handler_.Unsigned(value, tracker_.valueStart); }
  bool number_float(number_float_t value, const string_t& raw) override {
    // Below the smallest double the parser gives 0; above the largest it stops with an error
    // (parse_error below). Both are numbers we cannot hold.
    if (value == 0 && nonZero(raw)) return outOfRange(raw);
    return handler_.Float(value, tracker_.valueStart);
  }
  bool string(string_t& value) override { return handler_.Text(value, tracker_.valueStart); }
  bool binary(binary_t&) override { return true; }  // never sent for JSON text
  bool key(string_t& key) override { return handler_.Key(key, tracker_.valueStart); }
  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    return handler_.StartObject(tracker_.containerStart);
  }
  bool end_object() override {
    depth_--;
    return handler_.EndObject();
  }
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    return handler_.StartArray(tracker_.containerStart);
  }
  bool end_array() override {
    depth_--;
    return handler_.EndArray();
  }
  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception& ex) override {
    if (ex.id == 406) return outOfRange(lastToken);  // "number overflow parsing '1e400'"
    std::string_view what = ex.what();
    Why why = syntaxWhy(what.substr(std::min(what.find("syntax error"), what.size())));
    size_t at = why.atValue ? tracker_.valueStart : (position > 0 ? position - 1 : 0);
    handler_.Problem(at, std::move(why.message));
    return false;
  }

 private:
  bool deeper() {
    if (++depth_ <= maxDepth_) return true;
    handler_.Problem(tracker_.containerStart, fmt::format("nested deeper than {} levels", maxDepth_));
    return false;
  }
  bool outOfRange(std::string_view raw) {
    handler_.Problem(tracker_.valueStart,
                     fmt::format("the number {} is out of range (too large, or too close to 0)", numberText(raw)));
    return false;
  }
  JsonHandler& handler_;
  const Tracker& tracker_;
  const int maxDepth_;
  int depth_ = 0;
};

// Whether text holds only white space.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD; empty when there is
// none (the common case costs one pass and no copy).
std::string replaceInvalidUtf8(std::string_view text) {
  size_t i = 0;
  for (; i < text.size(); i++) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    auto [r, width] = DecodeUtf8(text.substr(i));
    if (r == kInvalidRune) break;
    i += width - 1;
  }
  if (i == text.size()) return {};
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    auto [r, width] = DecodeUtf8(text.substr(i));
    if (r == kInvalidRune) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(text.substr(i, width));
      i += width;
    }
  }
  return out;
}

}  // namespace

Error ReadJsonEvents(std::string_view text, std::string_view what, const JsonLimits& limits, JsonHandler& handler) {
  if (text.size() > limits.maxBytes) {
    return Errorf("{}: the text is larger than {}", what, FormatSize(limits.maxBytes));
  }
  const std::string replaced = replaceInvalidUtf8(text);
  const std::string_view in = replaced.empty() ? text : std::string_view(replaced);
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    // The parser would take it for the end of the text and ignore what follows.
    return Errorf("{}: {}: a NUL byte, which no JSON text holds (the file is damaged)", what, TextPlace(in, nul));
  }
  if (blank(in)) return Errorf("{}: the text is empty", what);
  Tracker tracker{in.data()};
  SaxAdapter sax(handler, tracker, limits.maxDepth);
  const bool ok = nlohmann::json::sax_parse(TrackingIterator(in.data(), &tracker),
                                            TrackingIterator(in.data() + in.size(), &tracker), &sax);
  if (ok) return Error{};
  if (!handler.problem_) return Errorf("{}: not valid JSON", what);
  const JsonHandler::Stop& stop = *handler.problem_;
  return Errorf("{}: {}: {}", what, TextPlace(in, stop.at, stop.lineOnly), stop.message);
}

namespace {

// Builds a json value from the events. A repeated key keeps its last value.
class DomBuilder final : public JsonHandler {
 public:
  nlohmann::json root;

  bool Null(size_t) override { return put(nullptr); }
  bool Boolean(bool value, size_t) override { return put(value); }
  bool Integer(int64_t value, size_t) override { return put(value); }
  bool Unsigned(uint64_t value, size_t) override { return put(value); }
  bool Float(double value, size_t) override { return put(value); }
  bool Text(std::string& value, size_t) override { return put(std::move(value)); }
  bool Key(std::string& key, size_t) override {
    key_ = std::move(key);
    return true;
  }
  bool StartObject(size_t) override { return open(nlohmann::json::object()); }
  bool EndObject() override { return close(); }
  bool StartArray(size_t) override { return open(nlohmann::json::array()); }
  bool EndArray() override { return close(); }

 private:
  nlohmann::json* place(nlohmann::json&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    nlohmann::json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    nlohmann::json& member = top[key_];
    member = std::move(value);
    return &member;
  }
  bool put(nlohmann::json&& value) {
    place(std::move(value));
    return true;
  }
  // A container is filled in place: while it is open nothing is added to its parent, so the
  // pointer to it stays good.
  bool open(nlohmann::json&& container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

}  // namespace

Result<nlohmann::json> ParseJsonBounded(std::string_view text, std::string_view what, const JsonLimits& limits) {
  DomBuilder dom;
  if (Error e = ReadJsonEvents(text, what, limits, dom)) return Fail(std::move(e));
  return std::move(dom.root);
}

std::string_view JsonKindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "text";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    case nlohmann::json::value_t::array:
      return "a list";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

namespace {

constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

template <class Json>
Json number(double value) {
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kExactIntegers &&
      !(value == 0 && std::signbit(value))) {
    return Json(static_cast<int64_t>(value));
  }
  return Json(value);
}

}  // namespace

nlohmann::json JsonNumber(double value) { return number<nlohmann::json>(value); }
nlohmann::ordered_json OrderedJsonNumber(double value) { return number<nlohmann::ordered_json>(value); }

namespace {

template <class T, class Fits>
Error readMember(const nlohmann::json& j, std::string_view what, const char* key, T& out, Fits fits,
                 std::string_view kind) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error{};
  if (!fits(*it)) {
    // A number of the wrong sort (1.5 for a count) is shown as it is.
    const std::string got = it->is_number() ? it->dump() : std::string(JsonKindName(*it));
    return Errorf("{}: \"{}\" must be {}, not {}", what, key, kind, got);
  }
  out = it->template get<T>();
  return Error{};
}

}  // namespace

Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, std::string& out) {
  return readMember(
      j, what, key, out, [](const nlohmann::json& v) { return v.is_string(); }, "text");
}
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, double& out) {
  return readMember(
      j, what, key, out, [](const nlohmann::json& v) { return v.is_number(); }, "a number");
}
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, int64_t& out) {
  return readMember(
      j, what, key, out, [](const nlohmann::json& v) { return v.is_number_integer(); }, "a whole number");
}
Error ReadJsonMember(const nlohmann::json& j, std::string_view what, const char* key, bool& out) {
  return readMember(
      j, what, key, out, [](const nlohmann::json& v) { return v.is_boolean(); }, "true or false");
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendText(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    auto [r, width] = DecodeUtf8(s.substr(i));
    if (r == kInvalidRune) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out.push_back('"');
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // as nlohmann writes it; our files never hold one
    return;
  }
  const double mag = std::fabs(v);
  if (v == 0 || (mag >= 1e-6 && mag < 1e21)) {
    out += FormatFloat(v);
    return;
  }
  std::array<char, 64> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string s(buf.data(), res.ptr);
  // A two-digit negative exponent loses its leading zero ("1e-07" becomes "1e-7").
  if (size_t n = s.size(); n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
}

void newLine(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void appendValue(std::string& out, const nlohmann::ordered_json& v, int level) {
  using Type = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newLine(out, level + 1);
        appendText(out, it.key());
        out += ": ";
        appendValue(out, it.value(), level + 1);
      }
      if (!first) newLine(out, level);
      out.push_back('}');
      return;
    }
    case Type::array: {
      out.push_back('[');
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) out.push_back(',');
        newLine(out, level + 1);
        appendValue(out, v[i], level + 1);
      }
      if (!v.empty()) newLine(out, level);
      out.push_back(']');
      return;
    }
    case Type::string:
      appendText(out, v.get_ref<const std::string&>());
      return;
    case Type::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Type::number_float:
      appendNumber(out, v.get<double>());
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace

std::string IndentedJson(const nlohmann::ordered_json& doc) {
  std::string out;
  appendValue(out, doc, 0);
  return out;
}

}  // namespace lc
