#include "platform/procinfo.h"

// windows.h first: the others build on it.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include "base/os_error.h"
#include "base/text.h"

namespace lc::platform {

namespace {

double seconds(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return static_cast<double>(v.QuadPart) / 1e7;  // 100-nanosecond units
}

// GetThreadDescription exists from Windows 10 1607 on; looked up at run time.
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

std::string threadName(HANDLE h) {
  static const auto fn = reinterpret_cast<GetThreadDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (fn == nullptr) return "";
  PWSTR text = nullptr;
  if (FAILED(fn(h, &text)) || text == nullptr) return "";
  std::string name = FromUtf16(reinterpret_cast<const char16_t*>(text));
  LocalFree(text);
  return name;
}

}  // namespace

Result<std::vector<ThreadInfo>> Threads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return Fail(LastOsError("CreateToolhelp32Snapshot"));
  std::vector<ThreadInfo> out;
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID != self) continue;
    ThreadInfo t;
    t.id = e.th32ThreadID;
    if (HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, e.th32ThreadID)) {
      FILETIME created, exited, kernel, user;
      if (GetThreadTimes(h, &created, &exited, &kernel, &user)) t.cpuSeconds = seconds(kernel) + seconds(user);
      t.name = threadName(h);
      CloseHandle(h);
    }
    out.push_back(std::move(t));
  }
  CloseHandle(snap);
  return out;
}

Result<MemoryInfo> Memory() {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc)) {
    return Fail(LastOsError("GetProcessMemoryInfo"));
  }
  MemoryInfo m;
  m.resident = pmc.WorkingSetSize;
  m.peakResident = pmc.PeakWorkingSetSize;
  m.committed = pmc.PrivateUsage;
  return m;
}

}  // namespace lc::platform
