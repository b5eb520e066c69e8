#include "policy/json_reader.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "base/value_text.h"

namespace lc::policy {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the messages show it: 'x', '\'', '"', '\n', '\x01', and a byte above 0x7F as the
// character of that number ('é' for 0xE9).
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  AppendUtf8(utf8, c);
  std::string q = Quote(utf8);
  return fmt::format("'{}'", std::string_view(q).substr(1, q.size() - 2));
}

class Reader {
 public:
  Reader(std::string_view text, int maxDepth) : s_(text), maxDepth_(maxDepth) {}

  Result<JSONValue> Run() {
    skipSpace();
    if (at_ == s_.size()) return Fail(MakeError("EOF"));
    JSONValue v;
    if (Error e = value(v, 0)) return Fail(std::move(e));
    skipSpace();
    if (at_ < s_.size()) return Fail(invalid("after top-level value"));
    return v;
  }

 private:
  void skipSpace() {
    while (at_ < s_.size() && isSpace(s_[at_])) at_++;
  }
  Error invalid(std::string_view where) const {
    if (at_ >= s_.size()) return MakeError("unexpected EOF");
    return Errorf("invalid character {} {}", quoteChar(static_cast<unsigned char>(s_[at_])), where);
  }

  Error value(JSONValue& v, int depth) {
    skipSpace();
    v.offset = at_;
    Error e = valueAt(v, depth);
    v.length = at_ - v.offset;
    return e;
  }
  Error valueAt(JSONValue& v, int depth) {
    if (at_ >= s_.size()) return invalid("");
    char c = s_[at_];
    switch (c) {
      case '{':
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v.kind = JSONValue::Kind::String;
        return string(v.text);
      case 't':
        v.kind = JSONValue::Kind::Bool;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = JSONValue::Kind::Bool;
        return literal("false");
      case 'n':
        v.kind = JSONValue::Kind::Null;
        return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number(v);
        return invalid("looking for beginning of value");
    }
  }

  Error literal(std::string_view word) {
    at_++;
    for (size_t i = 1; i < word.size(); i++, at_++) {
      if (at_ >= s_.size() || s_[at_] != word[i]) {
        return invalid(fmt::format("in literal {} (expecting '{}')", word, word[i]));
      }
    }
    return Error{};
  }

  Error number(JSONValue& v) {
    size_t start = at_;
    if (s_[at_] == '-') {
      at_++;
      if (at_ >= s_.size() || !isDigit(s_[at_])) return invalid("in numeric literal");
    }
    if (s_[at_] == '0') {
      at_++;
    } else {
      while (at_ < s_.size() && isDigit(s_[at_])) at_++;
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      at_++;
      if (at_ >= s_.size() || !isDigit(s_[at_])) return invalid("after decimal point in numeric literal");
      while (at_ < s_.size() && isDigit(s_[at_])) at_++;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      at_++;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) at_++;
      if (at_ >= s_.size() || !isDigit(s_[at_])) return invalid("in exponent of numeric literal");
      while (at_ < s_.size() && isDigit(s_[at_])) at_++;
    }
    v.kind = JSONValue::Kind::Number;
    v.text = std::string(s_.substr(start, at_ - start));
    return Error{};
  }

  // Four hex digits after "\u"; at_ is on the first.
  Error hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; i++, at_++) {
      int h = at_ < s_.size() ? hexValue(s_[at_]) : -1;
      if (h < 0) return invalid("in \\u hexadecimal character escape");
      out = out * 16 + static_cast<char32_t>(h);
    }
    return Error{};
  }

  Error string(std::string& out) {
    at_++;  // the opening quote
    for (;;) {
      if (at_ >= s_.size()) return invalid("");
      unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        at_++;
        return Error{};
      }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        at_++;
        if (at_ >= s_.size()) return invalid("");
        char e = s_[at_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out.push_back(e);
            at_++;
            continue;
          case 'b':
            out.push_back('\b');
            at_++;
            continue;
          case 'f':
            out.push_back('\f');
            at_++;
            continue;
          case 'n':
            out.push_back('\n');
            at_++;
            continue;
          case 'r':
            out.push_back('\r');
            at_++;
            continue;
          case 't':
            out.push_back('\t');
            at_++;
            continue;
          case 'u':
            break;
          default:
            return invalid("in string escape code");
        }
        at_++;
        char32_t r = 0;
        if (Error err = hex4(r)) return err;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate makes one character with a low one right after it; alone it is U+FFFD.
          if (s_.substr(at_, 2) == "\\u") {
            size_t back = at_;
            at_ += 2;
            char32_t lo = 0;
            if (Error err = hex4(lo)) return err;
            if (lo >= 0xDC00 && lo < 0xE000) {
              AppendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              continue;
            }
            at_ = back;  // read the second escape on its own
          }
          r = 0xFFFD;
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        AppendUtf8(out, r);
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        at_++;
        continue;
      }
      auto [r, width] = DecodeUtf8(s_.substr(at_));
      if (r == kInvalidRune) {
        AppendUtf8(out, 0xFFFD);
        at_ += 1;
      } else {
        out.append(s_.substr(at_, width));
        at_ += width;
      }
    }
  }

  Error array(JSONValue& v, int depth) {
    if (depth > maxDepth_) return MakeError("exceeded max depth");
    v.kind = JSONValue::Kind::Array;
    at_++;
    skipSpace();
    if (at_ < s_.size() && s_[at_] == ']') {
      at_++;
      return Error{};
    }
    for (;;) {
      JSONValue item;
      if (Error e = value(item, depth)) return e;
      v.items.push_back(std::move(item));
      skipSpace();
      if (at_ < s_.size() && s_[at_] == ',') {
        at_++;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == ']') {
        at_++;
        return Error{};
      }
      return invalid("after array element");
    }
  }

  Error object(JSONValue& v, int depth) {
    if (depth > maxDepth_) return MakeError("exceeded max depth");
    v.kind = JSONValue::Kind::Object;
    at_++;
    skipSpace();
    if (at_ < s_.size() && s_[at_] == '}') {
      at_++;
      return Error{};
    }
    for (;;) {
      skipSpace();
      if (at_ >= s_.size() || s_[at_] != '"') return invalid("looking for beginning of object key string");
      std::string key;
      if (Error e = string(key)) return e;
      skipSpace();
      if (at_ >= s_.size() || s_[at_] != ':') return invalid("after object key");
      at_++;
      JSONValue member;
      if (Error e = value(member, depth)) return e;
      v.members.emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (at_ < s_.size() && s_[at_] == ',') {
        at_++;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == '}') {
        at_++;
        return Error{};
      }
      return invalid("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t at_ = 0;
  int maxDepth_;
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string_view KindName(const JSONValue& v) {
  switch (v.kind) {
    case JSONValue::Kind::Null:
      return "null";
    case JSONValue::Kind::Bool:
      return "bool";
    case JSONValue::Kind::Number:
      return "number";
    case JSONValue::Kind::String:
      return "string";
    case JSONValue::Kind::Array:
      return "array";
    case JSONValue::Kind::Object:
      return "object";
  }
  return "value";
}

Result<JSONValue> ReadJSON(std::string_view text, int maxDepth) { return Reader(text, maxDepth).Run(); }

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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
      // <, > and & are escaped so that the text can sit inside HTML unchanged.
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
    // The line and paragraph separators end lines in some script readers.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out.push_back('"');
}

void AppendJSONNumber(std::string& out, double v) {
  double mag = std::fabs(v);
  if (v == 0 || (mag >= 1e-6 && mag < 1e21)) {
    out += FormatFloat(v);
    return;
  }
  std::array<char, 64> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string s(buf.data(), res.ptr);
  // Two-digit negative exponents lose their leading zero ("1e-07" becomes "1e-7").
  if (size_t n = s.size(); n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
}

}  // namespace lc::policy
