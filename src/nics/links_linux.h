#pragma once
// What Linux tells about a network link (rtnetlink, the ethtool driver query and /sys), and how
// that becomes the details a Windows adapter record would carry: an IANA interface type and a
// description made of the driver and, for USB devices, the maker and product names.

#include <linux/netlink.h>

#include <cstdint>
#include <set>
#include <string>

#include "nics/discover.h"

namespace lc::nics {

struct LinuxLink {
  int index = 0;
  std::string name;
  unsigned flags = 0;      // IFF_* of the link
  unsigned arpType = 0;    // ARPHRD_* hardware type
  std::string kind;        // rtnetlink's link kind of a software device: "veth", "bridge", "tun"...
  bool hasDevice = false;  // backed by a bus device (PCI, USB, SDIO...), not a software device
  bool wireless = false;   // an 802.11 interface
  std::string devType;     // DEVTYPE of the device: "wlan", "wwan", "bridge"...
  std::string driver;      // the ethtool driver name: "e1000e", "iwlwifi", "veth", "rndis_host"...
  std::string product;     // a USB device's maker and product names, else empty
};

// The IANA interface type: 71 for 802.11, 243 for WWAN, 6 for physical Ethernet, 24 for the
// loopback, 131 (tunnel) for layer-3 tunnels (tun, WireGuard, sit, GRE...), 53 (propVirtual) for
// software Ethernet devices (veth, bridge, bond, VLAN, dummy...), 1 (other) for the rest.
[[nodiscard]] uint32_t linuxIfType(const LinuxLink& link);

// The description: the driver (or the link kind, or the device type) and any USB product names,
// e.g. "e1000e", "veth", "rndis_host SAMSUNG Android".
[[nodiscard]] std::string linuxDescription(const LinuxLink& link);

// The details entry of a link with the given default-gateway flags.
[[nodiscard]] adapterInfo linuxAdapterInfo(const LinuxLink& link, bool v4Gateway, bool v6Gateway);

// Up means administratively up and running (carrier present), as Windows reports an adapter up
// only when it can pass traffic.
[[nodiscard]] bool linuxLinkUp(unsigned flags);

// Adds to out the interfaces that a default route of the family leaves through, when the rtnetlink
// message is one: a unicast route of any table but the local one, through a gateway or straight
// out of the device, with one interface or several (multipath).
void collectDefaultRoute(const nlmsghdr& h, uint8_t family, std::set<int>& out);

}  // namespace lc::nics
