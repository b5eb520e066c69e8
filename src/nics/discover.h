#pragma once
// The portable half of adapter discovery. The OS half answers two questions from one reading of
// the system (ReadOsSnapshot): which interfaces exist and, when asked, what the system knows about
// each of them (the details table: interface type, description, default gateways). Everything
// else, the recognition patterns, the classification, the medium and the choice of source
// addresses, happens here on those answers, so tests can feed recorded answers of either OS.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.h"
#include "nics/nics.h"

namespace lc::nics {

// One interface as the OS lists it.
struct OsInterface {
  int index = 0;
  std::string name;  // the friendly name
  bool up = false;   // up and able to pass traffic
  bool loopback = false;
  // The interface's addresses, in the OS's order; none when they could not be read.
  std::optional<std::vector<asio::ip::address>> addrs;
};

// The system's details of one interface index.
struct adapterInfo {
  bool v4 = false;  // has an IPv4 default gateway
  bool v6 = false;  // has an IPv6 default gateway
  // Empty for physical interface types, else why the interface counts as virtual
  // ("tunnel/virtual interface type 131 (tun)").
  std::string virtualText;
  std::string desc;     // the adapter description
  uint32_t ifType = 0;  // the IANA interface type
};
using AdapterInfos = std::map<int, adapterInfo>;

// Whether an IANA interface type is a physical medium: Ethernet (6, 62, 69, 117), IEEE 802.11
// (71) or WWAN (243, 244). Everything else counts as a tunnel or virtual interface.
[[nodiscard]] bool IsPhysicalType(uint32_t ifType);
// Empty for a physical type, else "tunnel/virtual interface type <n> (<desc>)".
[[nodiscard]] std::string VirtualText(uint32_t ifType, std::string_view desc);

// Sorts an adapter into a kind, or rejects it with the reason text.
[[nodiscard]] std::expected<Kind, std::string> classify(std::string_view name, std::string_view desc,
                                                        std::string_view virtualText, bool hasGateway);

// The connection medium of an adapter.
[[nodiscard]] Conn connOf(std::string_view name, std::string_view desc, uint32_t ifType, Kind kind);

// The discovery walk over listed interfaces. infos is the details table, or null when there is
// none (an include list was given, or the details could not be read).
[[nodiscard]] Discovery discover(const std::vector<OsInterface>& interfaces, const AdapterInfos* infos,
                                 const std::vector<std::string>& include, const Weights& weights);

// One reading of the system: the interface list and the details table, taken from the same
// answers so that both describe the same adapters.
struct OsSnapshot {
  std::vector<OsInterface> interfaces;
  // The details table; none when it was not asked for or could not be read.
  std::optional<AdapterInfos> infos;
};

// The OS half, one implementation per OS. Fails only when the interface list cannot be read;
// withDetails asks for the details table as well.
[[nodiscard]] Result<OsSnapshot> ReadOsSnapshot(bool withDetails);

}  // namespace lc::nics
