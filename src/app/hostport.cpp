#include "app/hostport.h"

#include <charconv>

#include "base/value_text.h"

namespace lc::app {

Result<HostPort> SplitHostPort(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("address {}: {}", Quote(text), why)); };
  constexpr std::string_view missingPort = "no port (write it like 127.0.0.1:1080)";
  constexpr std::string_view tooManyColons = "too many colons (an IPv6 address goes in brackets, like [::1]:1080)";

  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return bad(missingPort);
  HostPort hp;
  size_t j = 0, k = 0;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return bad("no closing ']'");
    if (end + 1 == text.size()) return bad(missingPort);
    if (end + 1 != i) return bad(text[end + 1] == ':' ? tooManyColons : missingPort);
    hp.host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    hp.host = text.substr(0, i);
    if (hp.host.find(':') != std::string::npos) return bad(tooManyColons);
  }
  if (text.substr(j).find('[') != std::string_view::npos) return bad("'[' out of place");
  if (text.substr(k).find(']') != std::string_view::npos) return bad("']' out of place");
  hp.port = text.substr(i + 1);
  return hp;
}

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || v > 65535) {
    return Fail(Errorf("port {} is not a number from 0 to 65535", Quote(text)));
  }
  return static_cast<uint16_t>(v);
}

}  // namespace lc::app
