#pragma once
// Adapter discovery: which network adapters can carry other programs' traffic, what each of them
// is (internet, local network, VPN), its source addresses and medium; plus the per-interface octet
// counters and the socket option that pins a socket to one interface.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "base/error.h"

namespace lc::nics {

// What an adapter is for.
enum class Kind : uint8_t {
  Internet = 0,      // has a default gateway; balanced over and usable as a default
  LocalNetwork = 1,  // a real network without a default gateway; used only when a rule names it
  Virtual = 2,       // a recognised VPN or tunnel; used only when a rule names it
};
// "internet", "local network", "virtual/VPN"; any other value prints "internet".
[[nodiscard]] std::string_view KindString(Kind k);
// Exactly "local network" or "virtual/VPN" give those kinds; anything else is Internet.
[[nodiscard]] Kind ParseKind(std::string_view text);

// The connection medium, in order of preference for a default adapter.
enum class Conn : uint8_t { Ethernet = 0, Wifi = 1, Tether = 2, Virtual = 3 };
// "ethernet", "wifi", "tether", "virtual".
[[nodiscard]] std::string_view ConnString(Conn c);
// The medium whose text equals the input exactly, else Ethernet.
[[nodiscard]] Conn ParseConn(std::string_view text);

// One usable adapter. At least one of IP and IP6 is present.
struct Nic {
  std::string Name;  // friendly name, e.g. "Wi-Fi", "Ethernet 3"
  int Index = 0;     // interface index
  std::optional<asio::ip::address_v4> IP;
  std::optional<asio::ip::address_v6> IP6;
  double Weight = 1;  // fixed weight given for this exact name, else 1
  nics::Kind Kind = nics::Kind::Internet;
  nics::Conn Conn = nics::Conn::Ethernet;
  std::string Desc;  // the adapter's description; empty when an include list was given
};

// One rejected adapter and why.
struct Skip {
  std::string Name;
  std::string Reason;
};

// An adapter offered to the preferred-default choice.
struct Candidate {
  std::string Name;
  nics::Conn Conn = nics::Conn::Ethernet;
  nics::Kind Kind = nics::Kind::Internet;
  bool Up = false;  // usable for IPv4 right now
};

struct Discovery {
  std::vector<Nic> usable;  // in the OS's interface order
  std::vector<Skip> skipped;
};

using Weights = std::map<std::string, double>;

// Lists, classifies and filters the OS's adapters. With a non-empty include list only adapters
// whose names match one of its names ignoring case are used, all as internet adapters. Weights
// apply by exact name.
[[nodiscard]] Result<Discovery> DiscoverNicsDetailed(const std::vector<std::string>& include, const Weights& weights);
[[nodiscard]] Result<std::vector<Nic>> DiscoverNics(const std::vector<std::string>& include, const Weights& weights);

// The up, non-local candidate with the best medium (ethernet first; the first in the list among
// equals), its name untrimmed; empty when none qualifies.
[[nodiscard]] std::string PreferredDefault(const std::vector<Candidate>& candidates);

// An interface's received and sent octet counters (all traffic of the adapter, whoever sent it).
struct OctetCounts {
  uint64_t in = 0;
  uint64_t out = 0;
};
// Reads the counters of the interface; none for an index of 0 or less or when they cannot be read.
[[nodiscard]] std::optional<OctetCounts> Octets(int index);

// A native socket handle (an int on Linux, a SOCKET on Windows).
using SocketHandle = std::uintptr_t;

// Binds a socket's traffic to the interface with this index; nothing for an index of 0 or less.
[[nodiscard]] Error ForceEgress(SocketHandle s, int index, bool ipv6);

// An IPv4 address carried in IPv6 form (::ffff:a.b.c.d) as the IPv4 address; any other address as
// it is.
[[nodiscard]] inline asio::ip::address Unmap(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

}  // namespace lc::nics
