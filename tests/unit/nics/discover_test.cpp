#include "nics/discover.h"

#include <gtest/gtest.h>

namespace lc::nics {
namespace {

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(Classify, KindsAndRejections) {
  struct Case {
    std::string name, desc;
    uint32_t ifType;  // 0: no details known
    bool gateway;
    std::string want;  // the kind's text, or the rejection reason
  };
  const Case cases[] = {
      // Windows adapters.
      {"Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", 71, true, "internet"},
      {"Ethernet", "Realtek PCIe GbE Family Controller", 6, false, "local network"},
      {"Lanecaster", "Wintun Userspace Tunnel", 53, true,
       "not a network apps connect through (Wintun Userspace Tunnel)"},
      {"lanecaster", "", 0, true, "not a network apps connect through (lanecaster)"},
      {"Lanecaster 2", "", 0, true, "internet"},  // only the exact name is ours
      {"vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter", 6, false,
       "not a network apps connect through (Hyper-V Virtual Ethernet Adapter)"},
      {"Loopback Pseudo-Interface 1", "Software Loopback Interface 1", 24, false,
       "not a network apps connect through (Software Loopback Interface 1)"},
      {"Bluetooth Network Connection", "Bluetooth Device (Personal Area Network)", 6, false,
       "not a network apps connect through (Bluetooth Device (Personal Area Network))"},
      {"Local Area Connection* 2", "Microsoft Wi-Fi Direct Virtual Adapter #2", 71, false,
       "not a network apps connect through (Microsoft Wi-Fi Direct Virtual Adapter #2)"},
      {"wg0", "WireGuard Tunnel", 53, false, "virtual/VPN"},
      {"Tailscale", "Tailscale Tunnel", 53, true, "virtual/VPN"},
      {"Ethernet 4", "TAP-Windows Adapter V9", 6, true, "virtual/VPN"},  // physical type, virtual description
      {"Ethernet 5", "Some Virtual Adapter", 6, true, "virtual interface (Some Virtual Adapter)"},
      {"Ethernet 6", "Contoso Bridge", 131, true, "virtual interface (Contoso Bridge)"},
      {"tun3", "", 0, true, "virtual/VPN"},  // by the name alone (no details)
      {"Cellular", "Qualcomm Mobile Broadband Adapter", 243, true, "internet"},
      // Linux adapters as their details describe them.
      {"eth0", "virtio_net", 6, true, "internet"},
      {"docker0", "bridge", 53, false, "not a network apps connect through (bridge)"},
      {"br-4f2a", "bridge", 53, false, "not a network apps connect through (bridge)"},
      {"br0", "bridge", 53, true, "virtual interface (bridge)"},
      {"veth12ab", "veth", 53, false, "not a network apps connect through (veth)"},
      {"tailscale0", "tun", 131, true, "virtual/VPN"},
      {"tun0", "tun", 131, true, "virtual/VPN"},
      {"lc-tun", "tun", 131, true, "virtual interface (tun)"},
      {"wg-home", "wireguard", 131, true, "virtual/VPN"},
      {"virbr0", "bridge", 53, false, "not a network apps connect through (bridge)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.desc);
    auto k = classify(c.name, c.desc, c.ifType == 0 ? "" : VirtualText(c.ifType, c.desc), c.gateway);
    EXPECT_EQ(k ? std::string(KindString(*k)) : k.error(), c.want);
  }
}

// The patterns are RE2 texts read by ECMAScript: check that case folding, word boundaries and
// anchors mean the same.
TEST(Classify, PatternSyntaxReadsAsIntended) {
  struct Case {
    std::string name, desc;
    Conn want;
  };
  const Case cases[] = {
      {"WLAN", "", Conn::Wifi},          // \bwlan\b, any case
      {"my-wlan-2", "", Conn::Wifi},     // '-' is a word boundary
      {"xwlan", "", Conn::Ethernet},     // but a letter is not
      {"wlp2s0", "", Conn::Wifi},        // ^wl[a-z0-9]+$
      {"WLP2S0", "", Conn::Wifi},        // the class folds case too
      {"wlp2s0-x", "", Conn::Ethernet},  // $ anchors at the end
      {"a wlp2s0", "", Conn::Ethernet},  // ^ anchors at the start
      {"usb0", "", Conn::Tether},        // ^usb\d+$
      {"usb", "", Conn::Ethernet},       // \d+ needs a digit
      {"usb0x", "", Conn::Ethernet},
      {"wwan0", "", Conn::Tether},
      {"enx1", "rndis_host SAMSUNG Android", Conn::Tether},
      {"Ethernet 2", "Remote NDIS Compatible Device", Conn::Tether},
      {"Ethernet 2", "Apple Mobile Device Ethernet", Conn::Tether},
      {"Ethernet 2", "LTE modem", Conn::Tether},
      {"Ethernet 2", "ULTEX", Conn::Ethernet},  // lte inside a word
      {"Ethernet 2", "Realtek 802.11ac", Conn::Wifi},
      {"Ethernet 2", "Realtek 802x11ac", Conn::Ethernet},  // the dot is literal
      {"Ethernet 2", "Qualcomm Atheros ath10k", Conn::Wifi},
      {"Ethernet 2", "Intel Ethernet", Conn::Ethernet},
      {"Ethernet", "Android iPhone WiFi", Conn::Tether},  // tether is tried before Wi-Fi
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.desc);
    EXPECT_EQ(connOf(c.name, c.desc, 6, Kind::Internet), c.want);
  }
}

TEST(ConnOf, RulesInOrder) {
  EXPECT_EQ(connOf("wlan0", "", 71, Kind::Virtual), Conn::Virtual);  // a VPN is virtual whatever else
  EXPECT_EQ(connOf("Ethernet", "", 71, Kind::Internet), Conn::Wifi);
  EXPECT_EQ(connOf("Wi-Fi", "", 243, Kind::Internet), Conn::Tether);
  EXPECT_EQ(connOf("Wi-Fi", "", 244, Kind::LocalNetwork), Conn::Tether);
  EXPECT_EQ(connOf("Wi-Fi", "", 6, Kind::Internet), Conn::Wifi);
  EXPECT_EQ(connOf("Ethernet", "", 6, Kind::Internet), Conn::Ethernet);
}

TEST(VirtualText, PhysicalTypesHaveNone) {
  for (uint32_t t : {6u, 62u, 69u, 71u, 117u, 243u, 244u}) EXPECT_EQ(VirtualText(t, "x"), "") << t;
  EXPECT_EQ(VirtualText(131, "tun"), "tunnel/virtual interface type 131 (tun)");
  EXPECT_EQ(VirtualText(53, ""), "tunnel/virtual interface type 53 ()");
}

// A recorded Windows machine: Wi-Fi with both gateways, Ethernet with an IPv4 gateway only,
// a LAN adapter without gateways, a VPN, a virtual switch, a down adapter and the loopback.
struct Machine {
  std::vector<OsInterface> interfaces;
  AdapterInfos infos;

  Machine() {
    add(1, "Loopback Pseudo-Interface 1", true, true, {"127.0.0.1", "::1"});
    add(12, "Wi-Fi", true, false, {"fe80::1", "169.254.3.4", "192.168.1.20", "fd00::20", "2001:db8::20"});
    add(7, "Ethernet", true, false, {"10.0.0.7", "2001:db8:7::7"});
    add(8, "Ethernet 2", true, false, {"192.168.50.2", "2001:db8:50::2"});
    add(9, "Ethernet 3", false, false, {"10.9.9.9"});
    add(20, "wg0", true, false, {"10.66.0.2"});
    add(21, "vEthernet (WSL)", true, false, {"172.20.0.1"});
    infos[1] = {false, false, "", "Software Loopback Interface 1", 24};
    infos[12] = {true, true, "", "Intel(R) Wi-Fi 6 AX201", 71};
    infos[7] = {true, false, "", "Intel(R) Ethernet Connection I219-V", 6};
    infos[8] = {false, false, "", "Realtek USB GbE Family Controller", 6};
    infos[20] = {false, false, VirtualText(53, "WireGuard Tunnel"), "WireGuard Tunnel", 53};
    infos[21] = {false, false, "", "Hyper-V Virtual Ethernet Adapter", 6};
  }
  void add(int index, std::string name, bool up, bool loopback, std::vector<const char*> addrs) {
    OsInterface ifc{index, std::move(name), up, loopback, std::vector<asio::ip::address>{}};
    for (const char* a : addrs) ifc.addrs->push_back(ip(a));
    interfaces.push_back(std::move(ifc));
  }
};

std::string str(const std::optional<asio::ip::address_v4>& a) { return a ? a->to_string() : "-"; }
std::string str(const std::optional<asio::ip::address_v6>& a) { return a ? a->to_string() : "-"; }

TEST(Discover, ClassifiesChoosesAddressesAndDropsFamiliesWithoutGateway) {
  Machine m;
  Discovery d = discover(m.interfaces, &m.infos, {}, Weights{{"Ethernet", 4}, {"wi-fi", 9}});

  ASSERT_EQ(d.usable.size(), 4u);
  const Nic& wifi = d.usable[0];
  EXPECT_EQ(wifi.Name, "Wi-Fi");
  EXPECT_EQ(wifi.Index, 12);
  EXPECT_EQ(str(wifi.IP), "192.168.1.20");   // link-local IPv4 passed over
  EXPECT_EQ(str(wifi.IP6), "2001:db8::20");  // link-local and unique-local passed over
  EXPECT_EQ(wifi.Weight, 1);                 // weights match names exactly
  EXPECT_EQ(wifi.Kind, Kind::Internet);
  EXPECT_EQ(wifi.Conn, Conn::Wifi);
  EXPECT_EQ(wifi.Desc, "Intel(R) Wi-Fi 6 AX201");

  const Nic& eth = d.usable[1];
  EXPECT_EQ(eth.Name, "Ethernet");
  EXPECT_EQ(str(eth.IP), "10.0.0.7");
  EXPECT_EQ(str(eth.IP6), "-");  // no IPv6 gateway
  EXPECT_EQ(eth.Weight, 4);

  const Nic& lan = d.usable[2];
  EXPECT_EQ(lan.Name, "Ethernet 2");
  EXPECT_EQ(lan.Kind, Kind::LocalNetwork);
  EXPECT_EQ(str(lan.IP), "192.168.50.2");  // other kinds keep both families
  EXPECT_EQ(str(lan.IP6), "2001:db8:50::2");

  const Nic& vpn = d.usable[3];
  EXPECT_EQ(vpn.Name, "wg0");
  EXPECT_EQ(vpn.Kind, Kind::Virtual);
  EXPECT_EQ(vpn.Conn, Conn::Virtual);
  EXPECT_EQ(str(vpn.IP), "10.66.0.2");

  ASSERT_EQ(d.skipped.size(), 1u);  // the loopback and the down adapter are left out silently
  EXPECT_EQ(d.skipped[0].Name, "vEthernet (WSL)");
  EXPECT_EQ(d.skipped[0].Reason, "not a network apps connect through (Hyper-V Virtual Ethernet Adapter)");
}

TEST(Discover, SkipReasonsWhenNoAddressRemains) {
  struct Case {
    std::string name;
    adapterInfo info;
    std::vector<const char*> addrs;
    std::string reason;  // empty: used
  };
  const Case cases[] = {
      // Only a global IPv6 address but only an IPv4 gateway: the family is dropped.
      {"Ethernet", {true, false, "", "Intel Ethernet", 6}, {"fe80::7", "2001:db8::7"}, "no usable IP address"},
      {"Ethernet", {false, true, "", "Intel Ethernet", 6}, {"2001:db8::7"}, ""},
      {"Ethernet", {false, false, "", "Intel Ethernet", 6}, {}, "no usable IP address"},
      {"Ethernet", {false, false, "", "Intel Ethernet", 6}, {"169.254.1.1", "fd12::1"}, "no usable IP address"},
      {"Ethernet", {false, false, "", "Intel Ethernet", 6}, {"10.0.0.1"}, ""},  // a local network
      {"Ethernet", {true, false, "", "Intel Ethernet", 6}, {"169.254.1.1", "2001:db8::1"}, "no usable IP address"},
      {"wg0", {false, false, VirtualText(53, "WireGuard"), "WireGuard", 53}, {"fe80::1"}, "no usable IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + " " + std::to_string(c.addrs.size()));
    Machine m;
    m.interfaces.clear();
    m.infos.clear();
    m.add(5, c.name, true, false, c.addrs);
    m.infos[5] = c.info;
    Discovery d = discover(m.interfaces, &m.infos, {}, {});
    if (c.reason.empty()) {
      EXPECT_EQ(d.usable.size(), 1u);
      EXPECT_TRUE(d.skipped.empty());
    } else {
      EXPECT_TRUE(d.usable.empty());
      ASSERT_EQ(d.skipped.size(), 1u);
      EXPECT_EQ(d.skipped[0].Reason, c.reason);
    }
  }
}

// An up interface missing from the details counts as having a gateway but has no family with
// one, so it ends as an internet adapter without an internet route.
TEST(Discover, InterfaceWithoutDetailsEntry) {
  Machine m;
  m.interfaces.clear();
  m.add(30, "Ethernet 9", true, false, {"10.3.3.3"});
  Discovery d = discover(m.interfaces, &m.infos, {}, {});
  ASSERT_EQ(d.skipped.size(), 1u);
  EXPECT_EQ(d.skipped[0].Reason, "no default gateway (no internet route)");
}

TEST(Discover, WithoutDetailsEverythingUnsetApartIsInternet) {
  Machine m;
  Discovery d = discover(m.interfaces, nullptr, {}, {});
  std::vector<std::string> used;
  for (const Nic& n : d.usable) used.push_back(n.Name + " " + std::string(KindString(n.Kind)) + " " + str(n.IP6));
  // Without details no family is dropped and only the names can set an adapter apart.
  EXPECT_EQ(used, (std::vector<std::string>{"Wi-Fi internet 2001:db8::20", "Ethernet internet 2001:db8:7::7",
                                            "Ethernet 2 internet 2001:db8:50::2", "wg0 virtual/VPN -"}));
  ASSERT_EQ(d.skipped.size(), 1u);
  EXPECT_EQ(d.skipped[0].Reason, "not a network apps connect through (vEthernet (WSL))");
}

TEST(Discover, IncludeListUsesNamedAdaptersUnclassified) {
  Machine m;
  m.add(40, "WI-FI 2", true, false, {"192.168.9.9"});
  // Discovery builds no details table for an include list.
  Discovery d =
      discover(m.interfaces, nullptr, {"wi-fi", "vethernet (wsl)", "Ethernet 3", "wg0"}, Weights{{"Wi-Fi", 3}});
  std::vector<std::string> used;
  for (const Nic& n : d.usable) {
    used.push_back(n.Name + " " + std::string(KindString(n.Kind)) + " " + std::string(ConnString(n.Conn)));
    EXPECT_EQ(n.Desc, "");
  }
  // Ethernet 3 is down; the rest are used as internet adapters, the medium from the name.
  EXPECT_EQ(used, (std::vector<std::string>{"Wi-Fi internet wifi", "wg0 internet ethernet",
                                            "vEthernet (WSL) internet ethernet"}));
  EXPECT_EQ(d.usable[0].Weight, 3);
  EXPECT_TRUE(d.skipped.empty());
}

TEST(Discover, MappedAndUnreadableAddresses) {
  Machine m;
  m.interfaces.clear();
  m.add(50, "Ethernet", true, false, {"::ffff:10.1.1.1", "10.2.2.2"});
  m.interfaces.push_back(OsInterface{51, "Ethernet 2", true, false, std::nullopt});
  m.infos[50] = {true, false, "", "Intel Ethernet", 6};
  m.infos[51] = {true, false, "", "Intel Ethernet", 6};
  Discovery d = discover(m.interfaces, &m.infos, {}, {});
  ASSERT_EQ(d.usable.size(), 1u);  // the adapter whose addresses could not be read is left out
  EXPECT_EQ(str(d.usable[0].IP), "10.1.1.1");
  EXPECT_TRUE(d.skipped.empty());
}

}  // namespace
}  // namespace lc::nics
