#include "platform/procinfo.h"

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "base/os_error.h"

namespace lc::platform {

namespace {

// A "Key:   123 kB" line of /proc/self/status, in bytes.
uint64_t statusBytes(const std::string& status, std::string_view key) {
  size_t at = status.find(std::string(key) + ":");
  if (at == std::string::npos) return 0;
  std::istringstream line(status.substr(at + key.size() + 1));
  uint64_t kb = 0;
  line >> kb;
  return kb * 1024;
}

}  // namespace

Result<std::vector<ThreadInfo>> Threads() {
  std::vector<ThreadInfo> out;
  std::error_code ec;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread that ended since the listing has no stat to read; it is left out.
    auto stat = ReadFile(entry.path() / "stat");
    if (!stat) continue;
    ThreadInfo t;
    t.id = std::stoull(entry.path().filename().string());
    // "tid (name) state ...": the name may hold spaces and parentheses, so it runs to the last ')'.
    size_t open = stat->find('(');
    size_t close = stat->rfind(')');
    if (open != std::string::npos && close != std::string::npos && open < close) {
      t.name = stat->substr(open + 1, close - open - 1);
      std::istringstream fields(stat->substr(close + 1));
      std::string f[13];
      for (std::string& v : f) fields >> v;
      t.state = f[0];
      if (tick > 0)
        t.cpuSeconds = (std::stod(f[11].empty() ? "0" : f[11]) + std::stod(f[12].empty() ? "0" : f[12])) / tick;
    }
    out.push_back(std::move(t));
  }
  if (ec) return Fail(OsError("read /proc/self/task", ec.value()));
  return out;
}

Result<MemoryInfo> Memory() {
  auto status = ReadFile("/proc/self/status");
  if (!status) return Fail(std::move(status.error()));
  MemoryInfo m;
  m.resident = statusBytes(*status, "VmRSS");
  m.peakResident = statusBytes(*status, "VmHWM");
  m.committed = statusBytes(*status, "VmSize");
  struct mallinfo2 mi = ::mallinfo2();
  m.heapInUse = mi.uordblks + mi.hblkhd;
  return m;
}

}  // namespace lc::platform
