#include "base/folders.h"

#include <windows.h>

#include "base/file.h"
#include "base/os_error.h"
#include "base/text.h"

namespace lc {

std::string Getenv(const char* name) {
  std::u16string wname = ToUtf16(name);
  const wchar_t* w = reinterpret_cast<const wchar_t*>(wname.c_str());
  DWORD n = GetEnvironmentVariableW(w, nullptr, 0);
  if (n == 0) return "";
  std::u16string value(n, u'\0');
  n = GetEnvironmentVariableW(w, reinterpret_cast<wchar_t*>(value.data()), n);
  value.resize(n);
  return FromUtf16(value);
}

// The application-data folders come from the environment, as the Windows shell sets them for every
// process of the user.
std::string UserConfigDir() { return Getenv("AppData"); }
std::string UserCacheDir() { return Getenv("LocalAppData"); }

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

Error Prepare(const std::string& stateDir) {
  std::filesystem::path ctl = PathFromUtf8(stateDir) / "ctl";
  if (Error e = MakeDirs(ctl, 0755)) return e;
  // Windows has no mode bits to open; a read-only attribute is the one thing that would stop a
  // marker from being written.
  DWORD attrs = GetFileAttributesW(ctl.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastOsError("chmod " + PathToUtf8(ctl));
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
      !SetFileAttributesW(ctl.wstring().c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    return LastOsError("chmod " + PathToUtf8(ctl));
  }
  return Error{};
}

}  // namespace lc
