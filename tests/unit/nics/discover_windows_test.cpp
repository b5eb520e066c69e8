#include "nics/adapters_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace lc::nics {
namespace {

// Adapter records as GetAdaptersAddresses links them, built in memory.
class Records {
 public:
  IP_ADAPTER_ADDRESSES& Add(ULONG ifIndex, ULONG ipv6IfIndex, const wchar_t* name, const wchar_t* desc, IFTYPE type,
                            IF_OPER_STATUS status) {
    IP_ADAPTER_ADDRESSES& a = adapters_.emplace_back();
    std::memset(&a, 0, sizeof a);
    a.IfIndex = ifIndex;
    a.Ipv6IfIndex = ipv6IfIndex;
    a.FriendlyName = const_cast<wchar_t*>(name);
    a.Description = const_cast<wchar_t*>(desc);
    a.IfType = type;
    a.OperStatus = status;
    if (adapters_.size() > 1) adapters_[adapters_.size() - 2].Next = &a;
    return a;
  }
  void Unicast(IP_ADAPTER_ADDRESSES& a, const char* text) {
    IP_ADAPTER_UNICAST_ADDRESS& u = unicasts_.emplace_back();
    std::memset(&u, 0, sizeof u);
    u.Address = sockaddrOf(text);
    auto** tail = &a.FirstUnicastAddress;
    while (*tail != nullptr) tail = &(*tail)->Next;
    *tail = &u;
  }
  void Gateway(IP_ADAPTER_ADDRESSES& a, const char* text) {
    IP_ADAPTER_GATEWAY_ADDRESS& g = gateways_.emplace_back();
    std::memset(&g, 0, sizeof g);
    g.Address = sockaddrOf(text);
    g.Next = a.FirstGatewayAddress;
    a.FirstGatewayAddress = &g;
  }
  const IP_ADAPTER_ADDRESSES* First() const { return adapters_.empty() ? nullptr : &adapters_.front(); }

 private:
  SOCKET_ADDRESS sockaddrOf(const char* text) {
    sockaddr_storage& ss = sockaddrs_.emplace_back();
    std::memset(&ss, 0, sizeof ss);
    asio::ip::address addr = asio::ip::make_address(text);
    if (addr.is_v4()) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      auto b = addr.to_v4().to_bytes();
      std::memcpy(&in->sin_addr, b.data(), b.size());
      return SOCKET_ADDRESS{reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)};
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    auto b = addr.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, b.data(), b.size());
    return SOCKET_ADDRESS{reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6)};
  }

  std::deque<IP_ADAPTER_ADDRESSES> adapters_;  // deques keep addresses stable as they grow
  std::deque<IP_ADAPTER_UNICAST_ADDRESS> unicasts_;
  std::deque<IP_ADAPTER_GATEWAY_ADDRESS> gateways_;
  std::deque<sockaddr_storage> sockaddrs_;
};

TEST(WindowsAdapters, DetailsTableFromRecords) {
  Records r;
  auto& wifi = r.Add(12, 12, L"Wi-Fi", L"Intel(R) Wi-Fi 6 AX201", 71, IfOperStatusUp);
  r.Gateway(wifi, "192.168.1.1");
  r.Gateway(wifi, "fe80::1");
  // Two records sharing index 7 (an IPv4-only and an IPv6-only view): the gateways add up, the
  // other fields are the later record's.
  auto& first = r.Add(7, 0, L"Ethernet", L"First view", 6, IfOperStatusUp);
  r.Gateway(first, "10.0.0.1");
  auto& second = r.Add(0, 7, L"Ethernet", L"Contoso Tunnel", 131, IfOperStatusUp);
  r.Gateway(second, "2001:db8::1");
  r.Add(8, 8, L"Ethernet 2", L"Down adapter", 6, IfOperStatusDown);
  r.Add(20, 21, L"wg0", L"WireGuard Tunnel", 53, IfOperStatusUp);

  AdapterInfos t = adapterInfosFrom(r.First());
  ASSERT_EQ(t.size(), 4u);  // 12, 7, 20 and 21; the down adapter has no entry
  EXPECT_TRUE(t[12].v4);
  EXPECT_TRUE(t[12].v6);
  EXPECT_EQ(t[12].desc, "Intel(R) Wi-Fi 6 AX201");
  EXPECT_EQ(t[12].virtualText, "");
  EXPECT_EQ(t[12].ifType, 71u);

  EXPECT_TRUE(t[7].v4);
  EXPECT_TRUE(t[7].v6);
  EXPECT_EQ(t[7].desc, "Contoso Tunnel");
  EXPECT_EQ(t[7].virtualText, "tunnel/virtual interface type 131 (Contoso Tunnel)");

  EXPECT_FALSE(t.contains(8));
  EXPECT_EQ(t[20].desc, "WireGuard Tunnel");
  EXPECT_EQ(t[21].virtualText, "tunnel/virtual interface type 53 (WireGuard Tunnel)");
}

TEST(WindowsAdapters, InterfaceListAndDiscoveryFromRecords) {
  Records r;
  auto& lo = r.Add(1, 1, L"Loopback Pseudo-Interface 1", L"Software Loopback Interface 1", 24, IfOperStatusUp);
  r.Unicast(lo, "127.0.0.1");
  auto& eth = r.Add(0, 5, L"Ethernet", L"Intel(R) Ethernet Connection I219-V", 6, IfOperStatusUp);
  r.Unicast(eth, "fe80::5");
  r.Unicast(eth, "2001:db8::5");
  r.Unicast(eth, "10.0.0.5");
  r.Gateway(eth, "10.0.0.1");
  auto& wsl = r.Add(9, 9, L"vEthernet (WSL)", L"Hyper-V Virtual Ethernet Adapter", 6, IfOperStatusUp);
  r.Unicast(wsl, "172.20.0.1");
  auto& down = r.Add(4, 4, L"Wi-Fi", L"Intel(R) Wi-Fi 6 AX201", 71, IfOperStatusDown);
  r.Unicast(down, "192.168.1.9");
  // Non-ASCII names come through as UTF-8.
  auto& lan = r.Add(6, 6, L"R\u00e9seau local", L"Realtek PCIe GbE Family Controller", 6, IfOperStatusUp);
  r.Unicast(lan, "192.168.50.6");

  std::vector<OsInterface> ifs = interfacesFrom(r.First());
  ASSERT_EQ(ifs.size(), 5u);
  EXPECT_TRUE(ifs[0].loopback);
  EXPECT_EQ(ifs[1].index, 5);  // IfIndex 0: the IPv6 index
  EXPECT_EQ(ifs[1].name, "Ethernet");
  ASSERT_TRUE(ifs[1].addrs);
  EXPECT_EQ(ifs[1].addrs->size(), 3u);
  EXPECT_FALSE(ifs[3].up);
  EXPECT_EQ(ifs[4].name, "R\xC3\xA9seau local");

  AdapterInfos infos = adapterInfosFrom(r.First());
  Discovery d = discover(ifs, &infos, {}, {});
  ASSERT_EQ(d.usable.size(), 2u);
  EXPECT_EQ(d.usable[0].Name, "Ethernet");
  EXPECT_EQ(d.usable[0].IP->to_string(), "10.0.0.5");
  EXPECT_FALSE(d.usable[0].IP6);  // no IPv6 gateway
  EXPECT_EQ(d.usable[1].Kind, Kind::LocalNetwork);
  ASSERT_EQ(d.skipped.size(), 1u);
  EXPECT_EQ(d.skipped[0].Reason, "not a network apps connect through (Hyper-V Virtual Ethernet Adapter)");
}

TEST(WindowsAdapters, BufferGrowsAtMostFourCalls) {
  // Each call asks for more room than it was given.
  std::vector<ULONG> sizes;
  auto greedy = [&](IP_ADAPTER_ADDRESSES*, ULONG* size) -> ULONG {
    sizes.push_back(*size);
    *size += 1000;
    return ERROR_BUFFER_OVERFLOW;
  };
  auto got = fetchAdapters(greedy);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(sizes, (std::vector<ULONG>{32768, 33768, 34768, 35768}));

  // An answer on the second call, in the larger buffer.
  int calls = 0;
  auto second = [&](IP_ADAPTER_ADDRESSES* buf, ULONG* size) -> ULONG {
    if (++calls == 1) {
      *size = 40000;
      return ERROR_BUFFER_OVERFLOW;
    }
    EXPECT_GE(*size, 40000u);
    std::memset(buf, 0, sizeof *buf);
    buf->IfIndex = 3;
    return ERROR_SUCCESS;
  };
  auto ok = fetchAdapters(second);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->First()->IfIndex, 3u);

  auto failing = [](IP_ADAPTER_ADDRESSES*, ULONG*) -> ULONG { return ERROR_NOT_ENOUGH_MEMORY; };
  auto bad = fetchAdapters(failing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(bad.error().message.starts_with("getadaptersaddresses: "));
}

// Under Wine the real call answers with the Linux interfaces of the namespace it runs in.
TEST(WindowsAdapters, RealCallAnswers) {
  auto snap = ReadOsSnapshot(true);
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_FALSE(snap->interfaces.empty());
  ASSERT_TRUE(snap->infos);
  // Both come from the same records: every adapter that is up has its details.
  for (const OsInterface& ifc : snap->interfaces) {
    if (!ifc.up) continue;
    EXPECT_TRUE(snap->infos->contains(ifc.index)) << ifc.name;
  }

  auto bare = ReadOsSnapshot(false);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->infos);
  EXPECT_EQ(bare->interfaces.size(), snap->interfaces.size());
}

}  // namespace
}  // namespace lc::nics
