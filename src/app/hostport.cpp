#include "app/hostport.h"

#include <charconv>

namespace lc::app {

Result<HostPort> SplitHostPort(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("address {}: {}", text, why)); };
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";

  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return bad(missingPort);
  HostPort hp;
  size_t j = 0, k = 0;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == text.size()) return bad(missingPort);
    if (end + 1 != i) return bad(text[end + 1] == ':' ? tooManyColons : missingPort);
    hp.host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    hp.host = text.substr(0, i);
    if (hp.host.find(':') != std::string::npos) return bad(tooManyColons);
  }
  if (text.substr(j).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (text.substr(k).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  hp.port = text.substr(i + 1);
  return hp;
}

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || v > 65535) {
    return Fail(MakeError("unknown port"));
  }
  return static_cast<uint16_t>(v);
}

}  // namespace lc::app
