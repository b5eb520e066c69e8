#include "tun/netcfg.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "nics/nics.h"
#include "platform/executable.h"
#include "platform/run.h"
#include "tun/device.h"

namespace lc::tun {

namespace {

int maskBits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += std::popcount(b[i]);
  return bits;
}

// The system's own ip tool, found in the usual folders rather than through PATH, so that a root
// process never runs a same-named program from a folder its caller put first.
std::string ipTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

class LinuxHost : public Host {
 public:
  Error Run(const Command& c) override { return RunTool(program(c), c); }

  Result<std::string> Output(const Command& c) override { return ToolOutput(program(c), c); }

  Result<std::vector<Iface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Fail(LastOsError("getifaddrs"));
    std::vector<Iface> out;
    std::map<std::string, size_t> at;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      std::string name = a->ifa_name;
      auto [it, fresh] = at.try_emplace(name, out.size());
      if (fresh) out.push_back(Iface{static_cast<int>(::if_nametoindex(name.c_str())), name, {}});
      Iface& i = out[it->second];
      if (a->ifa_addr == nullptr) continue;
      Prefix p;
      if (a->ifa_addr->sa_family == AF_INET) {
        std::memcpy(p.addr.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        p.addr.family = net::IPv4;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        std::memcpy(p.addr.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
        p.addr.family = net::IPv6;
        p.addr = net::Unmap(p.addr);
      } else {
        continue;
      }
      p.bits = maskBits(a->ifa_netmask);
      i.addrs.push_back(p);
    }
    ::freeifaddrs(list);
    return out;
  }

  Result<std::vector<int>> UsableAdapters() override {
    auto d = nics::DiscoverNicsDetailed({}, {});
    if (!d) return Fail(d.error());
    std::vector<int> out;
    for (const nics::Nic& n : d->usable) out.push_back(n.Index);
    return out;
  }

  Result<std::string> ReadSetting(std::string_view key) override {
    return ReadFileLimited("/proc/sys/" + std::string(key), 4096);
  }

  Error WriteSetting(std::string_view key, std::string_view value) override {
    std::string path = "/proc/sys/" + std::string(key);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return LastOsError("open " + path);
    std::string text = std::string(value) + "\n";
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return LastOsError("write " + path);
    }
    return Error{};
  }

  Result<std::string> ExecutablePath() override { return platform::ExecutablePath(); }

  // One record per network namespace, named after it: a run inside a namespace (the test lab)
  // never reads or removes the record of a run in another one.
  std::filesystem::path RecordFile() override {
    struct stat st {};
    std::string ns = ::stat("/proc/self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : "default";
    return std::filesystem::path("/run/lanecaster") / ("netcfg-" + ns + ".txt");
  }

  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }

 private:
  std::string program(const Command& c) { return c.program == "ip" ? ipTool() : c.program; }
};

}  // namespace

Host& SystemHost() {
  static LinuxHost host;
  return host;
}

std::vector<Prefix> usedNets(std::string_view adapterName) { return usedNetsVia(SystemHost(), adapterName); }

Configured configure(std::string_view name, int mtu, const Prefix& p) {
  return iproute::Configure(SystemHost(), name, mtu, p);
}

void delRoutes(int index) { iproute::DelRoutes(SystemHost(), index); }

void CleanupStale() { iproute::CleanupStale(SystemHost(), AdapterName); }

}  // namespace lc::tun
