// Adapter discovery: every listed interface that is up and not a loopback is either used or
// skipped with a reason.
//
// Without an include list each adapter is classified from its name, its description and its
// interface type: patterns set apart what is not a network at all (the program's own adapter,
// virtual switches, container links, Bluetooth, Teredo...), then what is virtual (a non-physical
// interface type, or a name or description that says so), of which only recognised VPNs are kept;
// what remains is an internet adapter when it has a default gateway, else a local network. An
// internet adapter offers an address family only where it has a gateway for it. With an include
// list the named adapters are used as internet adapters as they are, unclassified.
#include "nics/discover.h"

#include <regex>

#include <fmt/format.h>

#include "base/text.h"

namespace lc::nics {

namespace {

// The patterns are written in the RE2 form, "(?i)" first; ECMAScript has no inline flags, so the
// prefix becomes the icase option. Everything else they use (\b, \d, ^, $ without multi-line,
// classes, alternation) reads the same in both dialects.
std::regex compile(std::string_view re2) {
  constexpr std::string_view kCaseless = "(?i)";
  LC_ASSERT(re2.starts_with(kCaseless));
  re2.remove_prefix(kCaseless.size());
  return std::regex(re2.begin(), re2.end(), std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
}

// The six recognition patterns, compiled on first use and read-only afterwards, so any thread may
// match against them.
struct Patterns {
  std::regex tether = compile(
      R"((?i)apple mobile device|iphone|ipad|\brndis\b|remote ndis|rndis_host|ipheth|android|tether|mobile broadband|\bwwan\b|^ww[a-z0-9]+$|^usb\d+$|\blte\b)");
  std::regex wifi = compile(R"((?i)wi-?fi|wireless|802\.11|\bwlan\b|^wl[a-z0-9]+$|iwlwifi|brcmfmac|ath\d+k?|rtw\d*)");
  // The first alternative is the program's own virtual adapter.
  std::regex notNetwork = compile(
      R"((?i)^lanecaster$|loopback|vethernet|\bwsl\b|hyper-v|docker|podman|vmware|virtualbox|vboxnet|npcap|teredo|isatap|6to4|pseudo|bluetooth|wi-?fi direct|kernel debug|miniport|^veth|^virbr|^br-|^vmnet|^vnet\d|^lxc|^lxdbr|^cni|^flannel)");
  std::regex vpn = compile(
      R"((?i)tailscale|zerotier|wireguard|openvpn|\bvpn\b|\btap\b|tap-|wintun|anyconnect|fortinet|forticlient|globalprotect|nordlynx|nordvpn|proton|mullvad|expressvpn|surfshark|pritunl|softether|^wg\d|^tun\d|^tap\d|^zt)");
  // Tested on the name only.
  std::regex virtualName = compile(R"((?i)tailscale|zerotier|wintun|^wg\d|^tun\d|^tap\d|^zt)");
  // Tested on the description only.
  std::regex virtualDesc =
      compile(R"((?i)virtual|vpn|\btap\b|tap-|tunnel|wintun|wireguard|tailscale|zerotier|openvpn|anyconnect|fortinet)");
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool matches(const std::regex& re, std::string_view text) { return std::regex_search(text.begin(), text.end(), re); }

bool matchesEither(const std::regex& re, std::string_view name, std::string_view desc) {
  return matches(re, name) || matches(re, desc);
}

std::string_view descOrName(std::string_view name, std::string_view desc) { return desc.empty() ? name : desc; }

bool isLinkLocal4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 169 && b[1] == 254;
}

// Global unicast (not unspecified, loopback, multicast or link-local) and not unique-local
// (fc00::/7).
bool isUsable6(const asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast() || a.is_link_local()) return false;
  return (b[0] & 0xFE) != 0xFC;
}

struct Picked {
  std::optional<asio::ip::address_v4> ip;
  std::optional<asio::ip::address_v6> ip6;
};

// The first IPv4 address that is not link-local and the first global IPv6 address that is not
// unique-local. An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
Picked pickAddresses(const std::vector<asio::ip::address>& addrs) {
  Picked p;
  for (const asio::ip::address& a : addrs) {
    std::optional<asio::ip::address_v4> v4;
    if (a.is_v4()) {
      v4 = a.to_v4();
    } else if (a.to_v6().is_v4_mapped()) {
      v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    } else if (!p.ip6 && isUsable6(a.to_v6())) {
      p.ip6 = a.to_v6();
    }
    if (v4 && !p.ip && !isLinkLocal4(*v4)) p.ip = v4;
  }
  return p;
}

}  // namespace

bool IsPhysicalType(uint32_t ifType) {
  switch (ifType) {
    case 6:    // Ethernet
    case 62:   // Fast Ethernet
    case 69:   // Fast Ethernet FX
    case 71:   // IEEE 802.11
    case 117:  // Gigabit Ethernet
    case 243:  // WWAN (3GPP)
    case 244:  // WWAN (3GPP2)
      return true;
    default:
      return false;
  }
}

std::string VirtualText(uint32_t ifType, std::string_view desc) {
  if (IsPhysicalType(ifType)) return "";
  return fmt::format("tunnel/virtual interface type {} ({})", ifType, desc);
}

std::expected<Kind, std::string> classify(std::string_view name, std::string_view desc, std::string_view virtualText,
                                          bool hasGateway) {
  const Patterns& p = patterns();
  if (matchesEither(p.notNetwork, name, desc)) {
    return std::unexpected(fmt::format("not a network apps connect through ({})", descOrName(name, desc)));
  }
  if (!virtualText.empty() || matches(p.virtualName, name) || matches(p.virtualDesc, desc)) {
    if (matchesEither(p.vpn, name, desc)) return Kind::Virtual;
    return std::unexpected(fmt::format("virtual interface ({})", descOrName(name, desc)));
  }
  return hasGateway ? Kind::Internet : Kind::LocalNetwork;
}

Conn connOf(std::string_view name, std::string_view desc, uint32_t ifType, Kind kind) {
  const Patterns& p = patterns();
  if (kind == Kind::Virtual) return Conn::Virtual;
  if (ifType == 71) return Conn::Wifi;
  if (ifType == 243 || ifType == 244) return Conn::Tether;
  if (matchesEither(p.tether, name, desc)) return Conn::Tether;
  if (matchesEither(p.wifi, name, desc)) return Conn::Wifi;
  return Conn::Ethernet;
}

Discovery discover(const std::vector<OsInterface>& interfaces, const AdapterInfos* infos,
                   const std::vector<std::string>& include, const Weights& weights) {
  Discovery d;
  for (const OsInterface& ifc : interfaces) {
    if (!ifc.up || ifc.loopback) continue;

    adapterInfo info;
    bool known = false;
    if (infos != nullptr) {
      if (auto it = infos->find(ifc.index); it != infos->end()) info = it->second, known = true;
    }
    bool hasGateway = infos == nullptr || !known || info.v4 || info.v6;

    Kind kind = Kind::Internet;
    if (!include.empty()) {
      bool listed = false;
      for (const std::string& n : include) listed = listed || EqualFold(ifc.name, n);
      if (!listed) continue;
    } else {
      auto k = classify(ifc.name, info.desc, info.virtualText, hasGateway);
      if (!k) {
        d.skipped.push_back(Skip{ifc.name, k.error()});
        continue;
      }
      kind = *k;
    }

    if (!ifc.addrs) continue;
    Picked addrs = pickAddresses(*ifc.addrs);
    // An internet adapter offers a family only where it has a gateway for it.
    if (infos != nullptr && kind == Kind::Internet) {
      if (!info.v4) addrs.ip.reset();
      if (!info.v6) addrs.ip6.reset();
    }
    if (!addrs.ip && !addrs.ip6) {
      bool noAddress = kind != Kind::Internet || infos == nullptr || info.v4 || info.v6;
      d.skipped.push_back(
          Skip{ifc.name, noAddress ? "no usable IP address" : "no default gateway (no internet route)"});
      continue;
    }

    Nic n;
    n.Name = ifc.name;
    n.Index = ifc.index;
    n.IP = addrs.ip;
    n.IP6 = addrs.ip6;
    if (auto w = weights.find(ifc.name); w != weights.end()) n.Weight = w->second;
    n.Kind = kind;
    n.Conn = connOf(ifc.name, info.desc, info.ifType, kind);
    n.Desc = info.desc;
    d.usable.push_back(std::move(n));
  }
  return d;
}

Result<Discovery> DiscoverNicsDetailed(const std::vector<std::string>& include, const Weights& weights) {
  // An include list uses the named adapters as they are, so it needs no details. Without the
  // details every adapter is judged by its name alone; that is still useful.
  auto snap = ReadOsSnapshot(include.empty());
  if (!snap) return Fail(snap.error());
  return discover(snap->interfaces, snap->infos ? &*snap->infos : nullptr, include, weights);
}

Result<std::vector<Nic>> DiscoverNics(const std::vector<std::string>& include, const Weights& weights) {
  auto d = DiscoverNicsDetailed(include, weights);
  if (!d) return Fail(d.error());
  return std::move(d->usable);
}

}  // namespace lc::nics
