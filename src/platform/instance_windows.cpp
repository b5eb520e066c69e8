#include "platform/instance.h"

#include <windows.h>

#include <string>

#include "base/text.h"

namespace lc::platform {

namespace {

std::u16string mutexName(std::string_view name) { return u"Global\\" + ToUtf16(name); }

}  // namespace

bool HoldGuard(std::string_view name) {
  std::u16string full = mutexName(name);
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t*>(full.c_str()));
  if (h != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    // Someone else's mutex: keeping this handle would keep it alive after its owner ends.
    CloseHandle(h);
    return false;
  }
  // A mutex that exists but may not be opened for full access is another holder's (one running
  // elevated, or as another user): it is held, only not by us.
  if (h == nullptr && GetLastError() == ERROR_ACCESS_DENIED) return false;
  // Held (or the call failed otherwise, which must not stop the program): the handle stays open
  // until the process ends, which is what marks this process as the holder.
  return true;
}

bool GuardHeld(std::string_view name) {
  std::u16string full = mutexName(name);
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, reinterpret_cast<const wchar_t*>(full.c_str()));
  if (h != nullptr) {
    CloseHandle(h);
    return true;
  }
  // An elevated holder's mutex is there even when this process may not open it.
  return GetLastError() == ERROR_ACCESS_DENIED;
}

// Windows does not say which process holds a mutex.
std::string GuardHolder(std::string_view) { return {}; }

}  // namespace lc::platform
