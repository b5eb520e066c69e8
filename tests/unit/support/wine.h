#pragma once
// Whether the Windows test program runs under Wine, for the few tests of behaviour that Wine does
// not reproduce (each says which when it skips).

#ifdef _WIN32
#include <windows.h>
#endif

namespace lc::testing {

inline bool UnderWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace lc::testing
