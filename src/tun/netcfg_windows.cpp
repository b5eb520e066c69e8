#include "tun/netcfg.h"

// Windows' network headers need winsock2.h first.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/folders.h"
#include "base/text.h"
#include "nics/adapters_windows.h"
#include "nics/nics.h"
#include "platform/acl_windows.h"
#include "platform/executable.h"
#include "platform/run.h"
#include "tun/device.h"

namespace lc::tun {

namespace {

// Windows PowerShell lives below the system folder, not in it, so the system-tool lookup of the
// runner would not find it and the command-line search would try the working folder first. An
// elevated process runs the system's own copy by its full path.
std::string systemPowerShell() {
  wchar_t dir[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return "powershell";
  return FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(dir), n)) +
         "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

class WindowsHost : public Host {
 public:
  Error Run(const Command& c) override { return RunTool(program(c), c); }

  Result<std::string> Output(const Command& c) override { return ToolOutput(program(c), c); }

  Result<std::vector<Iface>> Interfaces() override {
    auto buf = nics::fetchAdapters([](IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
      return GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, buffer, size);
    });
    if (!buf) return Fail(buf.error());
    std::vector<Iface> out;
    for (const IP_ADAPTER_ADDRESSES* a = buf->First(); a != nullptr; a = a->Next) {
      Iface i;
      i.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
      i.name = FromUtf16(reinterpret_cast<const char16_t*>(a->FriendlyName));
      for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (sa == nullptr) continue;
        Prefix p;
        if (sa->sa_family == AF_INET) {
          std::memcpy(p.addr.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        } else if (sa->sa_family == AF_INET6) {
          std::memcpy(p.addr.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
          p.addr.family = net::IPv6;
          p.addr = net::Unmap(p.addr);
        } else {
          continue;
        }
        p.bits = u->OnLinkPrefixLength;
        i.addrs.push_back(p);
        // Tentative (duplicate-address detection running), duplicate or invalid: not bindable yet.
        // A deprecated address still works.
        if (u->DadState != IpDadStatePreferred && u->DadState != IpDadStateDeprecated) i.unready.push_back(p);
      }
      out.push_back(std::move(i));
    }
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
    return Fail(MakeError("no kernel setting " + std::string(key) + " on Windows"));
  }
  Error WriteSetting(std::string_view key, std::string_view) override {
    return MakeError("no kernel setting " + std::string(key) + " on Windows");
  }

  Result<std::string> ExecutablePath() override { return platform::ExecutablePath(); }

  // In the program's folder under ProgramData, which only administrators can change.
  std::filesystem::path RecordFile() override {
    Result<std::filesystem::path> dir = platform::AdminDirPath();
    return dir ? *dir / PathFromUtf8(netsh::WeakHostFile) : std::filesystem::path();
  }

  Error CheckRecordFolder(bool create) override {
    Result<std::filesystem::path> dir = platform::AdminDirPath();
    if (!dir) return dir.error();
    return create ? platform::MakeAdminDir(*dir) : platform::CheckAdminDir(*dir);
  }

  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }

 private:
  std::string program(const Command& c) {
    if (c.program == "powershell") return systemPowerShell();
    return c.program;
  }
};

netsh::StrongHost& strongHost() {
  static netsh::StrongHost strong(SystemHost());
  return strong;
}

}  // namespace

Host& SystemHost() {
  static WindowsHost host;
  return host;
}

std::vector<Prefix> usedNets(std::string_view adapterName) { return usedNetsVia(SystemHost(), adapterName); }

Configured configure(std::string_view name, int mtu, const Prefix& p) {
  return netsh::Configure(SystemHost(), strongHost(), name, mtu, p);
}

void delRoutes(int index) { netsh::DelRoutes(SystemHost(), strongHost(), index); }

void CleanupStale() { netsh::CleanupStale(SystemHost(), strongHost(), AdapterName); }

}  // namespace lc::tun
