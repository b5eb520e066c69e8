// The Windows owner tables (IP Helper) and process queries.

#include <windows.h>
// windows.h first: the IP Helper and Toolhelp headers build on it.
#include <iphlpapi.h>
#include <tlhelp32.h>

#include "base/text.h"
#include "procmap/procmap.h"

namespace lc::procmap {

namespace {

// Closes a handle on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

constexpr DWORD kQueryLimitedInformation = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION

class WinProcess : public Process {
 public:
  explicit WinProcess(HANDLE h) : h_(h) {}

  std::optional<uint64_t> CreationTime() override {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(h_.get(), &created, &exited, &kernel, &user)) return std::nullopt;
    return static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
  }

  std::optional<std::string> ImagePath() override {
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(h_.get(), 0, buf.data(), &size)) return std::nullopt;
    return FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), size));
  }

 private:
  Handle h_;
};

class WinSource : public Source {
 public:
  OwnerTables Fetch(bool tcp, bool udp) override {
    OwnerTables t;
    // The IPv6 tables are read after the IPv4 ones, so their rows win a tie.
    if (tcp) {
      read(WinTable::Tcp4, t.tcp);
      read(WinTable::Tcp6, t.tcp);
    }
    if (udp) {
      read(WinTable::Udp4, t.udp);
      read(WinTable::Udp6, t.udp);
    }
    return t;
  }

  std::optional<uint32_t> Owner(uint64_t token) override { return static_cast<uint32_t>(token); }
  std::optional<uint32_t> KnownOwner(uint64_t token) override { return static_cast<uint32_t>(token); }

  std::unique_ptr<Process> Open(uint32_t pid) override {
    HANDLE h = OpenProcess(kQueryLimitedInformation, FALSE, pid);
    if (h == nullptr) return nullptr;
    return std::make_unique<WinProcess>(h);
  }

  std::vector<uint32_t> Pids() override {
    std::vector<uint32_t> pids;
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return pids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    static_assert(sizeof(PROCESSENTRY32W) == 568);
    for (BOOL ok = Process32FirstW(snap.get(), &entry); ok; ok = Process32NextW(snap.get(), &entry)) {
      pids.push_back(entry.th32ProcessID);
    }
    return pids;
  }

 private:
  static void read(WinTable table, OwnerTable& into) {
    const bool tcp = table == WinTable::Tcp4 || table == WinTable::Tcp6;
    const ULONG family = table == WinTable::Tcp4 || table == WinTable::Udp4 ? AF_INET : AF_INET6;
    std::vector<uint8_t> buf = FetchWinTable([tcp, family](uint8_t* data, uint32_t* size) {
      DWORD n = *size;
      DWORD rc = tcp ? GetExtendedTcpTable(data, &n, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0)
                     : GetExtendedUdpTable(data, &n, FALSE, family, UDP_TABLE_OWNER_PID, 0);
      *size = n;
      return static_cast<uint32_t>(rc);
    });
    ReadWinRows(buf, table, into);
  }
};

}  // namespace

std::unique_ptr<Source> NewSystemSource() { return std::make_unique<WinSource>(); }

}  // namespace lc::procmap
