#pragma once
// What the process itself looks like from the OS: its threads and its memory, for the diagnostic
// pages.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace lc::platform {

struct ThreadInfo {
  uint64_t id = 0;
  std::string name;       // empty when the OS keeps none
  std::string state;      // Linux: the scheduler state letter; empty on Windows
  double cpuSeconds = 0;  // user and kernel time
};

struct MemoryInfo {
  uint64_t resident = 0;      // bytes in RAM now (working set)
  uint64_t peakResident = 0;  // the most ever
  uint64_t committed = 0;     // virtual size (Linux) or private commit (Windows)
  uint64_t heapInUse = 0;     // bytes the C heap has handed out; 0 when unknown
};

// The process's threads, in the OS's order.
[[nodiscard]] Result<std::vector<ThreadInfo>> Threads();
[[nodiscard]] Result<MemoryInfo> Memory();

}  // namespace lc::platform
