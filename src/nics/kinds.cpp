#include "nics/nics.h"

#include "base/text.h"

namespace lc::nics {

std::string_view KindString(Kind k) {
  switch (k) {
    case Kind::LocalNetwork: return "local network";
    case Kind::Virtual: return "virtual/VPN";
    default: return "internet";
  }
}

Kind ParseKind(std::string_view text) {
  if (text == "local network") return Kind::LocalNetwork;
  if (text == "virtual/VPN") return Kind::Virtual;
  return Kind::Internet;
}

std::string_view ConnString(Conn c) {
  switch (c) {
    case Conn::Ethernet: return "ethernet";
    case Conn::Wifi: return "wifi";
    case Conn::Tether: return "tether";
    case Conn::Virtual: return "virtual";
  }
  return "ethernet";
}

Conn ParseConn(std::string_view text) {
  for (Conn c : {Conn::Ethernet, Conn::Wifi, Conn::Tether, Conn::Virtual}) {
    if (text == ConnString(c)) return c;
  }
  return Conn::Ethernet;
}

std::string PreferredDefault(const std::vector<Candidate>& candidates) {
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (!c.Up || c.Kind == Kind::LocalNetwork || TrimSpace(c.Name).empty()) continue;
    if (best == nullptr || c.Conn < best->Conn) best = &c;
  }
  return best != nullptr ? best->Name : std::string();
}

}  // namespace lc::nics
