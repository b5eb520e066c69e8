#include "nics/links_linux.h"

#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lc::nics {
namespace {

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Links as a Linux machine describes them, and what discovery makes of each.
TEST(LinuxLinks, TypesDescriptionsAndClassification) {
  struct Case {
    LinuxLink link;
    bool v4, v6;  // default routes
    uint32_t ifType;
    std::string desc;
    std::string want;  // "kind medium", or the skip reason
  };
  auto link = [](std::string name, unsigned arp, std::string kind, bool device, std::string driver) {
    LinuxLink l;
    l.index = 10;
    l.name = std::move(name);
    l.flags = kUp;
    l.arpType = arp;
    l.kind = std::move(kind);
    l.hasDevice = device;
    l.driver = std::move(driver);
    return l;
  };
  LinuxLink wifi = link("wlp2s0", ARPHRD_ETHER, "", true, "iwlwifi");
  wifi.wireless = true;
  wifi.devType = "wlan";
  LinuxLink phone = link("enx0a1b2c3d4e5f", ARPHRD_ETHER, "", true, "rndis_host");
  phone.product = "SAMSUNG SAMSUNG_Android";
  LinuxLink modem = link("wwan0", ARPHRD_ETHER, "", true, "cdc_mbim");
  modem.devType = "wwan";
  LinuxLink wired = link("enp0s31f6", ARPHRD_ETHER, "", true, "e1000e");
  LinuxLink noDriver = link("eth1", ARPHRD_ETHER, "", true, "");
  noDriver.devType = "";

  const Case cases[] = {
      {wired, true, true, 6, "e1000e", "internet ethernet"},
      {wired, false, false, 6, "e1000e", "local network ethernet"},
      {wifi, true, false, 71, "iwlwifi", "internet wifi"},
      {phone, true, false, 6, "rndis_host SAMSUNG SAMSUNG_Android", "internet tether"},
      {modem, true, false, 243, "cdc_mbim", "internet tether"},
      {link("eth0", ARPHRD_ETHER, "", true, "virtio_net"), true, false, 6, "virtio_net", "internet ethernet"},
      {noDriver, true, false, 6, "", "internet ethernet"},
      {link("wg0", ARPHRD_NONE, "wireguard", false, "wireguard"), true, false, 131, "wireguard", "virtual/VPN virtual"},
      {link("tun0", ARPHRD_NONE, "tun", false, "tun"), false, false, 131, "tun", "virtual/VPN virtual"},
      {link("tailscale0", ARPHRD_NONE, "tun", false, "tun"), false, false, 131, "tun", "virtual/VPN virtual"},
      {link("sit1", ARPHRD_SIT, "sit", false, ""), true, false, 131, "sit", "virtual interface (sit)"},
      {link("docker0", ARPHRD_ETHER, "bridge", false, "bridge"), false, false, 53, "bridge",
       "not a network apps connect through (bridge)"},
      {link("br0", ARPHRD_ETHER, "bridge", false, "bridge"), true, false, 53, "bridge", "virtual interface (bridge)"},
      {link("dummy0", ARPHRD_ETHER, "dummy", false, "dummy"), false, false, 53, "dummy", "virtual interface (dummy)"},
      {link("ppp0", ARPHRD_PPP, "", false, ""), true, false, 23, "", "virtual interface (ppp0)"},
      {link("veth3f2a1b", ARPHRD_ETHER, "veth", false, "veth"), false, false, 53, "veth",
       "not a network apps connect through (veth)"},
      // A veth is the link of a container or a network namespace, whatever its name: its driver
      // description "veth" is set apart as not a network (the ^veth alternative matches the
      // description too). A namespace whose uplinks are veths (the test lab's wan1 and wan2)
      // names them with -include, which skips classification.
      {link("wan1", ARPHRD_ETHER, "veth", false, "veth"), true, true, 53, "veth",
       "not a network apps connect through (veth)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.name);
    EXPECT_EQ(linuxIfType(c.link), c.ifType);
    EXPECT_EQ(linuxDescription(c.link), c.desc);

    AdapterInfos infos{{c.link.index, linuxAdapterInfo(c.link, c.v4, c.v6)}};
    std::vector<OsInterface> ifs{OsInterface{
        c.link.index, c.link.name, true, false,
        std::vector<asio::ip::address>{asio::ip::make_address("10.1.2.3"), asio::ip::make_address("2001:db8::3")}}};
    Discovery d = discover(ifs, &infos, {}, {});
    std::string got = !d.usable.empty()
                          ? std::string(KindString(d.usable[0].Kind)) + " " + std::string(ConnString(d.usable[0].Conn))
                      : !d.skipped.empty() ? d.skipped[0].Reason
                                           : "left out";
    EXPECT_EQ(got, c.want);
  }
}

// A copy of a netlink message that ends where readable memory ends: the page after it is mapped
// without access, so a parser that reads even one byte past the message faults in every build,
// not only under AddressSanitizer. Messages are a whole number of 4-byte words long, so the copy
// starts aligned for the headers.
class AtEndOfReadable {
 public:
  explicit AtEndOfReadable(std::span<const unsigned char> bytes) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (bytes.size() + page - 1) / page * page + page;
    void* base = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    base_ = static_cast<unsigned char*>(base);
    if (::mprotect(base_ + size_ - page, page, PROT_NONE) != 0)
      throw std::runtime_error(std::string("mprotect: ") + std::strerror(errno));
    data_ = base_ + size_ - page - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~AtEndOfReadable() { ::munmap(base_, size_); }
  AtEndOfReadable(const AtEndOfReadable&) = delete;
  AtEndOfReadable& operator=(const AtEndOfReadable&) = delete;

  const nlmsghdr& Header() const { return *reinterpret_cast<const nlmsghdr*>(data_); }

 private:
  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// An RTM_NEWROUTE message as the kernel sends it in a route dump.
class RouteMessage {
 public:
  RouteMessage(uint8_t family, uint8_t dstLen, uint8_t type, uint8_t table) {
    rtmsg rt{};
    rt.rtm_family = family;
    rt.rtm_dst_len = dstLen;
    rt.rtm_type = type;
    rt.rtm_table = table;
    bytes_.resize(NLMSG_LENGTH(sizeof rt));
    std::memcpy(bytes_.data() + NLMSG_HDRLEN, &rt, sizeof rt);
  }
  RouteMessage& Attr(uint16_t type, const void* data, size_t size) {
    size_t at = NLMSG_ALIGN(bytes_.size());
    bytes_.resize(at + RTA_SPACE(size));
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    std::memcpy(bytes_.data() + at, &a, sizeof a);
    std::memcpy(bytes_.data() + at + RTA_LENGTH(0), data, size);
    return *this;
  }
  RouteMessage& Int(uint16_t type, int v) { return Attr(type, &v, sizeof v); }
  RouteMessage& Flags(unsigned flags) {
    rtmsg rt;
    std::memcpy(&rt, bytes_.data() + NLMSG_HDRLEN, sizeof rt);
    rt.rtm_flags = flags;
    std::memcpy(bytes_.data() + NLMSG_HDRLEN, &rt, sizeof rt);
    return *this;
  }
  // Multipath next hops out of these interfaces.
  RouteMessage& Multipath(std::vector<int> oifs) {
    std::vector<unsigned char> hops;
    for (int oif : oifs) {
      rtnexthop nh{};
      nh.rtnh_len = sizeof nh;
      nh.rtnh_ifindex = oif;
      size_t at = hops.size();
      hops.resize(at + RTNH_ALIGN(sizeof nh));
      std::memcpy(hops.data() + at, &nh, sizeof nh);
    }
    return Attr(RTA_MULTIPATH, hops.data(), hops.size());
  }
  std::set<int> Collect(uint8_t family) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(bytes_.size());
    h.nlmsg_type = RTM_NEWROUTE;
    std::memcpy(bytes_.data(), &h, sizeof h);
    AtEndOfReadable msg(bytes_);
    std::set<int> out;
    collectDefaultRoute(msg.Header(), family, out);
    return out;
  }

 private:
  std::vector<unsigned char> bytes_;
};

TEST(LinuxLinks, DefaultRoutesFromRouteMessages) {
  unsigned char gw4[4] = {10, 0, 0, 1};
  EXPECT_EQ(
      RouteMessage(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN).Attr(RTA_GATEWAY, gw4, 4).Int(RTA_OIF, 3).Collect(AF_INET),
      std::set<int>{3});
  // A device route counts as well; so does a table of its own (policy routing).
  EXPECT_EQ(
      RouteMessage(AF_INET6, 0, RTN_UNICAST, RT_TABLE_UNSPEC).Int(RTA_TABLE, 1000).Int(RTA_OIF, 4).Collect(AF_INET6),
      std::set<int>{4});
  EXPECT_EQ(RouteMessage(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN).Multipath({5, 6}).Collect(AF_INET),
            (std::set<int>{5, 6}));
  // Not default routes out of an interface.
  EXPECT_EQ(RouteMessage(AF_INET, 24, RTN_UNICAST, RT_TABLE_MAIN).Int(RTA_OIF, 3).Collect(AF_INET), std::set<int>{});
  EXPECT_EQ(RouteMessage(AF_INET6, 0, RTN_UNREACHABLE, RT_TABLE_MAIN).Int(RTA_OIF, 1).Collect(AF_INET6),
            std::set<int>{});
  EXPECT_EQ(RouteMessage(AF_INET, 0, RTN_UNICAST, RT_TABLE_LOCAL).Int(RTA_OIF, 3).Collect(AF_INET), std::set<int>{});
  EXPECT_EQ(RouteMessage(AF_INET, 0, RTN_UNICAST, RT_TABLE_UNSPEC)
                .Int(RTA_TABLE, RT_TABLE_LOCAL)
                .Int(RTA_OIF, 3)
                .Collect(AF_INET),
            std::set<int>{});
  EXPECT_EQ(RouteMessage(AF_INET6, 0, RTN_UNICAST, RT_TABLE_MAIN).Int(RTA_OIF, 3).Collect(AF_INET), std::set<int>{});
  EXPECT_EQ(RouteMessage(AF_INET6, 0, RTN_UNICAST, RT_TABLE_MAIN).Int(RTA_OIF, 3).Flags(RTM_F_CLONED).Collect(AF_INET6),
            std::set<int>{});
}

std::vector<unsigned char> fromHex(std::string_view hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Multipath default routes as a kernel (6.18) sent them in a route dump, each with next hops out
// of interfaces 3 and 5. In the IPv4 message the multipath attribute comes last, so its last next
// hop ends exactly where the message does; in the IPv6 one more attributes follow it.
TEST(LinuxLinks, DefaultRoutesFromRecordedMultipathMessages) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    uint8_t family;
  };
  const Case cases[] = {
      {"ipv4, next hops at the end",
       "4800000018000200010000005133000002000000fe0300010000000008000f00fe00000024000900100000000300000008000500c000"
       "0201100000000500000008000500c6336401",
       AF_INET},
      {"ipv6, next hops in the middle",
       "940000001800020001000000513300000a000000fe0300010000000008000f00fe00000008000600000400003c0009001c0000000300"
       "00001400050020010db80001000000000000000000011c000000050000001400050020010db80002000000000000000000012400"
       "0c0000000000000000000000000000000000000000000000000000000000000000000500140000000000",
       AF_INET6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = fromHex(c.hex);
    AtEndOfReadable msg(bytes);
    ASSERT_EQ(msg.Header().nlmsg_len, bytes.size());
    std::set<int> got;
    collectDefaultRoute(msg.Header(), c.family, got);
    EXPECT_EQ(got, (std::set<int>{3, 5}));
    std::set<int> other;
    collectDefaultRoute(msg.Header(), c.family == AF_INET ? AF_INET6 : AF_INET, other);
    EXPECT_EQ(other, std::set<int>{});
  }
}

TEST(LinuxLinks, UpMeansUpAndRunning) {
  EXPECT_TRUE(linuxLinkUp(IFF_UP | IFF_RUNNING | IFF_BROADCAST));
  EXPECT_FALSE(linuxLinkUp(IFF_UP));       // no carrier
  EXPECT_FALSE(linuxLinkUp(IFF_RUNNING));  // switched off
}

// The real interface list of the namespace the test runs in always holds the loopback.
TEST(LinuxLinks, ListsTheLoopback) {
  auto snap = ReadOsSnapshot(true);
  ASSERT_TRUE(snap) << snap.error().message;
  bool found = false;
  for (const OsInterface& ifc : snap->interfaces) {
    if (ifc.name != "lo") continue;
    found = true;
    EXPECT_TRUE(ifc.loopback);
    EXPECT_GT(ifc.index, 0);
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(snap->infos);

  auto bare = ReadOsSnapshot(false);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->infos);
  EXPECT_FALSE(bare->interfaces.empty());
}

// Reads the system from a thread of its own in a fresh network namespace holding two veth pairs:
// d4 with only an IPv4 default route, d6 with only an IPv6 one, and their peers p4 and p6. Empty
// when the namespace cannot be made (not root); the machine's own namespace is never touched.
std::optional<Result<OsSnapshot>> snapshotInScratchNamespace(std::string& why) {
  std::optional<Result<OsSnapshot>> out;
  std::thread([&] {
    // unshare moves only this thread; the commands it starts inherit its namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    const char* setup =
        "ip link set lo up && "
        "ip link add d4 type veth peer name p4 && ip link set p4 up && ip link set d4 up && "
        "ip addr add 10.77.0.2/24 dev d4 && ip route add default via 10.77.0.1 dev d4 && "
        "ip link add d6 type veth peer name p6 && ip link set p6 up && ip link set d6 up && "
        "ip -6 addr add 2001:db8:77::2/64 dev d6 nodad && ip -6 route add default dev d6";
    if (std::system(setup) != 0) {
      why = "cannot set up the veth links (is iproute2 installed?)";
      return;
    }
    out = ReadOsSnapshot(true);
  }).join();
  return out;
}

// One route dump of every family: each default route counts for its own family only, and the
// details table describes exactly the listed links that are up, bar the loopback.
TEST(LinuxLinks, SnapshotSortsDefaultRoutesByFamily) {
  std::string why;
  auto snap = snapshotInScratchNamespace(why);
  if (!snap) GTEST_SKIP() << why;
  ASSERT_TRUE(*snap) << snap->error().message;
  const OsSnapshot& s = **snap;
  ASSERT_TRUE(s.infos);

  std::map<std::string, int> index;
  for (const OsInterface& ifc : s.interfaces) index[ifc.name] = ifc.index;
  ASSERT_TRUE(index.contains("lo") && index.contains("d4") && index.contains("d6"));
  EXPECT_FALSE(s.infos->contains(index["lo"]));
  ASSERT_TRUE(s.infos->contains(index["d4"]));
  ASSERT_TRUE(s.infos->contains(index["d6"]));
  const adapterInfo& d4 = s.infos->at(index["d4"]);
  const adapterInfo& d6 = s.infos->at(index["d6"]);
  EXPECT_TRUE(d4.v4);
  EXPECT_FALSE(d4.v6);
  EXPECT_FALSE(d6.v4);
  EXPECT_TRUE(d6.v6);
  EXPECT_EQ(d4.desc, "veth");
  EXPECT_EQ(s.infos->size(), 4u);  // d4, d6 and their peers
}

}  // namespace
}  // namespace lc::nics
