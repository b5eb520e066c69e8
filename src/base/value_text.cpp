#include "base/value_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace lc {
namespace {

struct Range {
  char32_t lo, hi;
};

// Characters that do not print: controls, format characters, separators other than U+0020,
// surrogates, private use and noncharacters. Unassigned code points are taken as printable; the
// table would otherwise have to follow every Unicode release.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  for (const Range& range : kNotPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return (r & 0xFFFE) != 0xFFFE;  // the last two code points of every plane are noncharacters
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends text with what does not print escaped; quoted: " and \ are escaped too.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  size_t i = 0;
  while (i < text.size()) {
    auto [r, width] = DecodeUtf8(text.substr(i));
    if (r == kInvalidRune) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    if (quoted && (r == '"' || r == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(text.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  appendEscaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

namespace {

// Writes the fraction v / 10^prec into the tail of buf (ending at w), dropping trailing zeros,
// and returns v with the fraction removed. buf[w-1] is the last character written.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a leading non-zero digit.
    int prec = 0;
    buf[--w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
      prec = 3;
    } else {
      buf[w] = 'm';
      prec = 6;
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string DurationWords(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  const int64_t ms = std::chrono::round<milliseconds>(d).count();
  if (ms < 1000 && ms > -1000) return fmt::format("{} ms", ms);
  // Seconds, with tenths only when they are not zero: "5 s", "2.5 s".
  const int64_t tenths = (ms >= 0 ? ms + 50 : ms - 50) / 100;
  if (tenths % 10 == 0) return fmt::format("{} s", tenths / 10);
  return fmt::format("{}{}.{} s", tenths < 0 ? "-" : "", std::abs(tenths) / 10, std::abs(tenths) % 10);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail(Errorf("{} is not a duration (write it like 5s, 300ms or 1m30s)", Quote(orig))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The integer part.
    size_t i = 0;
    uint64_t whole = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    // The fraction, kept as digits over a power of ten.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        i++;
      }
      post = i > start;
    }
    if (!pre && !post) return invalid();
    size_t unitStart = i;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    std::string_view unitText = s.substr(unitStart, i - unitStart);
    if (unitText.empty()) return Fail(Errorf("duration {} has no unit (write it like 5s, 300ms or 1m30s)", Quote(orig)));
    uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000ULL;
    else if (unitText == "m") unit = 60ULL * 1000000000ULL;
    else if (unitText == "h") unit = 3600ULL * 1000000000ULL;
    else return Fail(Errorf("duration {}: unknown unit {} (use ns, us, ms, s, m or h)", Quote(orig), Quote(unitText)));
    if (whole > kMax / unit) return invalid();
    uint64_t v = whole * unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
    s.remove_prefix(i);
  }
  int64_t result = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -result : result);
}

namespace {

std::string specialFloat(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string FormatFloat(double value) {
  if (!std::isfinite(value)) return specialFloat(value);
  std::array<char, 400> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

Result<double> ParseFloat(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("invalid number {}", Quote(text))); };
  if (text.empty()) return bad();
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string lower = AsciiLower(s);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (s.empty() || s[0] == '+' || s[0] == '-') return bad();
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as most number readers do.
    bool tiny = lower.find('e') != std::string::npos && lower.find("e-") != std::string::npos;
    if (res.ptr != s.data() + s.size()) return bad();
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return bad();
  }
  return neg ? -v : v;
}

}  // namespace lc
