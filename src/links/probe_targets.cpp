#include "links/probe_targets.h"

#include <charconv>
#include <string>

#include "base/folders.h"
#include "base/text.h"
#include "base/value_text.h"

namespace lc::links {

namespace {

asio::ip::tcp::endpoint endpoint(const char* ip, uint16_t port) {
  return asio::ip::tcp::endpoint(asio::ip::make_address(ip), port);
}

Result<asio::ip::tcp::endpoint> parseEntry(std::string_view entry) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("{}: {}", Quote(entry), why)); };
  size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return bad("want ip:port, IPv6 addresses in brackets");
  std::string_view host = entry.substr(0, colon);
  std::string_view portText = entry.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);

  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return bad("want ip:port with an IP address, IPv6 addresses in brackets");
  if (ip.is_v6() != bracketed) return bad("want ip:port, IPv6 addresses in brackets");

  unsigned port = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() || port == 0 ||
      port > 65535) {
    return bad("the port must be a number from 1 to 65535");
  }
  return asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(port));
}

}  // namespace

ProbeTargets DefaultProbeTargets() {
  return ProbeTargets{
      .v4 = {endpoint("1.1.1.1", 443), endpoint("8.8.8.8", 443)},
      .v6 = {endpoint("2606:4700:4700::1111", 443), endpoint("2001:4860:4860::8888", 443)},
  };
}

Result<ProbeTargets> ParseProbeTargets(std::string_view text) {
  ProbeTargets t;
  for (std::string_view raw : Split(text, ',')) {
    std::string_view entry = TrimSpace(raw);
    if (entry.empty()) return Fail(MakeError("empty entry in the list of probe targets"));
    Result<asio::ip::tcp::endpoint> ep = parseEntry(entry);
    if (!ep) return Fail(ep.error());
    (ep->address().is_v6() ? t.v6 : t.v4).push_back(*ep);
  }
  return t;
}

Result<ProbeTargets> ProbeTargetsFromEnv() {
  std::string value = Getenv(ProbeTargetsEnv);
  if (TrimSpace(value).empty()) return DefaultProbeTargets();
  Result<ProbeTargets> t = ParseProbeTargets(value);
  if (!t) return Fail(Wrap(ProbeTargetsEnv, t.error()));
  return t;
}

}  // namespace lc::links
