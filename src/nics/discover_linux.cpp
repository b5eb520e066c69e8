// The Linux half of discovery. Links, addresses and default routes come from rtnetlink, which
// answers for the network namespace the process runs in. The driver comes from the ethtool query
// (also per namespace); whether a link is wireless, its device type and USB product names come
// from /sys/class/net, which reflects the namespace that mounted /sys (`ip netns exec` mounts the
// namespace's own).
#include "nics/links_linux.h"

#include <linux/ethtool.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace lc::nics {

namespace {

using Fd = UniqueFd;

// One rtnetlink socket that answers dump requests one after another; each request has its own
// sequence number, so anything left over from an earlier dump is passed over.
class Netlink {
 public:
  Error Open() {
    fd_ = Fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd_.get() < 0) return LastOsError("netlink socket");
    return Error{};
  }

  // Sends one dump request (a netlink header and a request header of headerSize bytes whose first
  // byte is the address family) and hands every answer message to each.
  Error Dump(uint16_t type, uint8_t family, size_t headerSize, const std::function<void(const nlmsghdr&)>& each) {
    struct {
      nlmsghdr h;
      unsigned char body[32];
    } req{};
    LC_ASSERT(headerSize <= sizeof req.body);
    req.h.nlmsg_len = NLMSG_LENGTH(headerSize);
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++seq_;
    req.body[0] = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
      return LastOsError("netlink send");
    }

    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size() * 4, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return LastOsError("netlink receive");
      }
      if (n == 0) return MakeError("netlink receive: connection closed");
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf_.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != req.h.nlmsg_seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) {
          // A dump that failed part-way ends with the negative errno in place of the zero.
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
            int status = 0;
            std::memcpy(&status, NLMSG_DATA(h), sizeof status);
            if (status < 0) return OsError("netlink dump", -status);
          }
          return Error{};
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (e->error != 0) return OsError("netlink dump", -e->error);
          continue;
        }
        each(*h);
      }
    }
  }

 private:
  Fd fd_;
  uint32_t seq_ = 0;
  std::vector<uint32_t> buf_ = std::vector<uint32_t>(64 * 1024 / 4);  // aligned for the headers
};

// Calls fn(type, payload, length) for every attribute in the given range.
void forEachAttr(const rtattr* first, int len, const std::function<void(const rtattr&)>& fn) {
  for (const rtattr* a = first; RTA_OK(a, len); a = RTA_NEXT(a, len)) fn(*a);
}

std::string attrString(const rtattr& a) {
  const char* p = static_cast<const char*>(RTA_DATA(&a));
  return std::string(p, ::strnlen(p, RTA_PAYLOAD(&a)));
}

int attrInt(const rtattr& a) {
  int v = 0;
  if (RTA_PAYLOAD(&a) >= sizeof v) std::memcpy(&v, RTA_DATA(&a), sizeof v);
  return v;
}

std::string readLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(TrimSpace(line));
}

// DEVTYPE from a uevent file, empty when there is none.
std::string devType(const std::filesystem::path& uevent) {
  std::ifstream in(uevent);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  return "";
}

// A USB device's "manufacturer product", found beside the network function's interface folder.
std::string usbProduct(const std::filesystem::path& device) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(device, ec);
  if (ec) return "";
  for (int up = 0; up < 2 && !dir.empty(); up++, dir = dir.parent_path()) {
    if (!std::filesystem::exists(dir / "product", ec)) continue;
    std::string maker = readLine(dir / "manufacturer");
    std::string product = readLine(dir / "product");
    return maker.empty() ? product : product.empty() ? maker : maker + " " + product;
  }
  return "";
}

// The driver name the ethtool query reports, empty when the device does not answer it.
std::string ethtoolDriver(int sock, const std::string& name) {
  if (name.size() >= IFNAMSIZ) return "";
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sock, SIOCETHTOOL, &req) != 0) return "";
  return std::string(info.driver, ::strnlen(info.driver, sizeof info.driver));
}

Result<std::vector<LinuxLink>> dumpLinks(Netlink& nl) {
  std::vector<LinuxLink> links;
  Error e = nl.Dump(RTM_GETLINK, AF_UNSPEC, sizeof(ifinfomsg), [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    LinuxLink link;
    link.index = ifi->ifi_index;
    link.flags = ifi->ifi_flags;
    link.arpType = ifi->ifi_type;
    forEachAttr(IFLA_RTA(ifi), static_cast<int>(IFLA_PAYLOAD(&h)), [&](const rtattr& a) {
      switch (a.rta_type) {
        case IFLA_IFNAME:
          link.name = attrString(a);
          break;
        case IFLA_PARENT_DEV_NAME:
          link.hasDevice = true;
          break;
        case IFLA_LINKINFO:
          forEachAttr(static_cast<const rtattr*>(RTA_DATA(&a)), static_cast<int>(RTA_PAYLOAD(&a)),
                      [&](const rtattr& info) {
                        if (info.rta_type == IFLA_INFO_KIND) link.kind = attrString(info);
                      });
          break;
      }
    });
    links.push_back(std::move(link));
  });
  if (e) return Fail(Wrap("list network interfaces", e));
  return links;
}

// The interfaces that a default route leaves through, by family.
struct DefaultRoutes {
  std::set<int> v4, v6;
};

// One dump of every family's routes; the default routes are sorted by their family.
Result<DefaultRoutes> dumpDefaultRoutes(Netlink& nl) {
  DefaultRoutes routes;
  Error e = nl.Dump(RTM_GETROUTE, AF_UNSPEC, sizeof(rtmsg), [&](const nlmsghdr& h) {
    collectDefaultRoute(h, AF_INET, routes.v4);
    collectDefaultRoute(h, AF_INET6, routes.v6);
  });
  if (e) return Fail(Wrap("read default routes", e));
  return routes;
}

// Addresses by interface index, in the order the kernel lists them.
Result<std::map<int, std::vector<asio::ip::address>>> dumpAddresses(Netlink& nl) {
  std::map<int, std::vector<asio::ip::address>> out;
  Error e = nl.Dump(RTM_GETADDR, AF_UNSPEC, sizeof(ifaddrmsg), [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    const rtattr* local = nullptr;
    const rtattr* address = nullptr;
    forEachAttr(IFA_RTA(ifa), static_cast<int>(IFA_PAYLOAD(&h)), [&](const rtattr& a) {
      if (a.rta_type == IFA_LOCAL) local = &a;
      if (a.rta_type == IFA_ADDRESS) address = &a;
    });
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is always our own.
    const rtattr* a = local != nullptr ? local : address;
    if (a == nullptr) return;
    if (ifa->ifa_family == AF_INET && RTA_PAYLOAD(a) == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), RTA_DATA(a), 4);
      out[static_cast<int>(ifa->ifa_index)].push_back(asio::ip::address_v4(b));
    } else if (ifa->ifa_family == AF_INET6 && RTA_PAYLOAD(a) == 16) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), RTA_DATA(a), 16);
      out[static_cast<int>(ifa->ifa_index)].push_back(asio::ip::address_v6(b));
    }
  });
  if (e) return Fail(Wrap("read interface addresses", e));
  return out;
}

// Fills in what /sys and the ethtool query tell about a link.
void describeFromSystem(LinuxLink& link, int sock) {
  std::filesystem::path dir = std::filesystem::path("/sys/class/net") / link.name;
  std::error_code ec;
  link.driver = ethtoolDriver(sock, link.name);
  link.wireless = std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec);
  link.devType = devType(dir / "uevent");
  if (std::filesystem::exists(dir / "device", ec)) {
    link.hasDevice = true;
    if (link.driver.empty()) {
      link.driver = std::filesystem::read_symlink(dir / "device" / "driver", ec).filename().string();
    }
    link.product = usbProduct(dir / "device");
  }
}

// The details table of the links that are up, from one dump of the default routes. The loopback
// gets no entry: discovery never looks at it, and describing it costs an ethtool query and the
// /sys reads.
Result<AdapterInfos> adapterInfosOf(std::vector<LinuxLink>& links, Netlink& nl) {
  auto routes = dumpDefaultRoutes(nl);
  if (!routes) return Fail(routes.error());
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return Fail(LastOsError("ethtool socket"));

  AdapterInfos table;
  for (LinuxLink& link : links) {
    if (!linuxLinkUp(link.flags) || (link.flags & IFF_LOOPBACK) != 0) continue;
    describeFromSystem(link, sock.get());
    table[link.index] = linuxAdapterInfo(link, routes->v4.contains(link.index), routes->v6.contains(link.index));
  }
  return table;
}

}  // namespace

void collectDefaultRoute(const nlmsghdr& h, uint8_t family, std::set<int>& out) {
  if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
  if (rt->rtm_family != family || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
  if ((rt->rtm_flags & RTM_F_CLONED) != 0) return;
  unsigned table = rt->rtm_table;
  std::vector<int> oifs;
  forEachAttr(RTM_RTA(rt), static_cast<int>(RTM_PAYLOAD(&h)), [&](const rtattr& a) {
    if (a.rta_type == RTA_TABLE) table = static_cast<unsigned>(attrInt(a));
    if (a.rta_type == RTA_OIF) oifs.push_back(attrInt(a));
    if (a.rta_type == RTA_MULTIPATH) {
      // RTNH_OK reads a next hop's length before it checks that one is left, so on its own it
      // reads past the attribute once the last next hop ends exactly at its end (the usual case:
      // the kernel puts the next hops last). The room for a header is checked first.
      int len = static_cast<int>(RTA_PAYLOAD(&a));
      for (const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(&a));
           len >= static_cast<int>(sizeof(rtnexthop)) && RTNH_OK(nh, len);
           len -= static_cast<int>(RTNH_ALIGN(nh->rtnh_len)), nh = RTNH_NEXT(nh)) {
        oifs.push_back(nh->rtnh_ifindex);
      }
    }
  });
  if (table == RT_TABLE_LOCAL) return;
  out.insert(oifs.begin(), oifs.end());
}

bool linuxLinkUp(unsigned flags) { return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0; }

uint32_t linuxIfType(const LinuxLink& link) {
  if (link.wireless || link.devType == "wlan") return 71;
  if (link.devType == "wwan") return 243;
  bool physical = link.hasDevice && link.kind.empty();
  switch (link.arpType) {
    case ARPHRD_ETHER:
      return physical ? 6 : 53;
    case ARPHRD_LOOPBACK:
      return 24;
    case ARPHRD_NONE:  // tun, WireGuard
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return 131;
    case ARPHRD_PPP:
      return 23;
    case ARPHRD_RAWIP:
      return physical ? 243 : 131;  // raw-IP modems; DEVTYPE usually says wwan
    default:
      return physical ? 1 : 53;
  }
}

std::string linuxDescription(const LinuxLink& link) {
  std::string desc = !link.driver.empty() ? link.driver : !link.kind.empty() ? link.kind : link.devType;
  if (!link.product.empty()) desc += desc.empty() ? link.product : " " + link.product;
  return desc;
}

adapterInfo linuxAdapterInfo(const LinuxLink& link, bool v4Gateway, bool v6Gateway) {
  adapterInfo info;
  info.v4 = v4Gateway;
  info.v6 = v6Gateway;
  info.desc = linuxDescription(link);
  info.ifType = linuxIfType(link);
  info.virtualText = VirtualText(info.ifType, info.desc);
  return info;
}

Result<OsSnapshot> ReadOsSnapshot(bool withDetails) {
  Netlink nl;
  if (Error e = nl.Open()) return Fail(Wrap("list network interfaces", e));
  auto links = dumpLinks(nl);
  if (!links) return Fail(links.error());
  auto addrs = dumpAddresses(nl);

  OsSnapshot snap;
  for (const LinuxLink& link : *links) {
    OsInterface ifc;
    ifc.index = link.index;
    ifc.name = link.name;
    ifc.up = linuxLinkUp(link.flags);
    ifc.loopback = (link.flags & IFF_LOOPBACK) != 0;
    if (addrs) {
      auto it = addrs->find(link.index);
      ifc.addrs = it != addrs->end() ? it->second : std::vector<asio::ip::address>{};
    }
    snap.interfaces.push_back(std::move(ifc));
  }
  // Without the routes or the ethtool socket there are no details; the list still stands.
  if (withDetails) {
    if (auto infos = adapterInfosOf(*links, nl)) snap.infos = std::move(*infos);
  }
  return snap;
}

}  // namespace lc::nics
