#include "net/ip.h"

#include <algorithm>

namespace lc::net {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; i++) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    // "010" could be read as octal by other readers; refusing it keeps every reader in agreement.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 16>> parseV6(std::string_view s) {
  std::array<uint8_t, 16> b{};
  size_t j = 0;        // bytes filled
  ptrdiff_t gap = -1;  // where "::" stands, in bytes
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    size_t end = s.find(':');
    std::string_view field = s.substr(0, end);
    if (field.find('.') != std::string_view::npos) {
      // A dotted IPv4 tail fills the last four bytes and ends the text.
      if (end != std::string_view::npos || j > 12) return std::nullopt;
      auto v4 = parseV4(field);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), b.begin() + static_cast<ptrdiff_t>(j));
      j += 4;
      break;
    }
    if (field.empty() || field.size() > 4 || j >= 16) return std::nullopt;
    int v = 0;
    for (char c : field) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + h;
    }
    b[j++] = static_cast<uint8_t>(v >> 8);
    b[j++] = static_cast<uint8_t>(v);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
    if (s.empty()) return std::nullopt;  // a lone ':' at the end
    if (s[0] == ':') {
      if (gap >= 0) return std::nullopt;  // a second "::"
      gap = static_cast<ptrdiff_t>(j);
      s.remove_prefix(1);
    }
  }
  if (j < 16) {
    if (gap < 0) return std::nullopt;
    // Move what follows the "::" to the end; the gap reads as zeros.
    size_t tail = j - static_cast<size_t>(gap);
    std::copy_backward(b.begin() + gap, b.begin() + gap + static_cast<ptrdiff_t>(tail), b.end());
    std::fill(b.begin() + gap, b.end() - static_cast<ptrdiff_t>(tail), 0);
  } else if (gap >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return b;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseV4(text);
    if (!v4) return std::nullopt;
    IP ip;
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    return ip;
  }
  auto v6 = parseV6(text);
  if (!v6) return std::nullopt;
  IP ip;
  ip.bytes = *v6;
  ip.family = IPv6;
  return Unmap(ip);
}

IP Unmap(const IP& ip) {
  if (ip.family != IPv6 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin())) return ip;
  IP out;
  std::copy_n(ip.bytes.begin() + 12, 4, out.bytes.begin());
  return out;
}

bool IsUnspecified(const IP& ip) {
  size_t n = ip.family == IPv6 ? 16 : 4;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + static_cast<ptrdiff_t>(n), [](uint8_t b) { return b == 0; });
}

bool IsMulticast(const IP& ip) { return ip.family == IPv6 ? ip.bytes[0] == 0xff : (ip.bytes[0] & 0xf0) == 0xe0; }

}  // namespace lc::net
