#include "platform/sysinfo.h"

#include <windows.h>

#include <bcrypt.h>

#include <fmt/format.h>

#include "base/os_error.h"

namespace lc::platform {

std::string OsName() { return "windows"; }

std::string OsBuild() {
  // GetVersionEx reports what the program's manifest claims to support; RtlGetVersion tells the
  // truth. It lives in ntdll, which every process has loaded.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return {};
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (fn(&info) != 0) return {};
  return fmt::format("{}.{}.{}", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

Error RandomBytes(std::span<unsigned char> out) {
  NTSTATUS status =
      BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) return Errorf("BCryptGenRandom: status {:#x}", static_cast<unsigned long>(status));
  return Error{};
}

}  // namespace lc::platform
