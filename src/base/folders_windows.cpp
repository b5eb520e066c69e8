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
  // The system's own search, done here because GetTempPathW answers at most MAX_PATH characters:
  // TMP, then TEMP, then USERPROFILE, then the Windows folder, made a full path. A folder longer
  // than that (Windows allows long paths) comes back whole.
  std::string dir;
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    dir = Getenv(name);
    if (!dir.empty()) break;
  }
  std::u16string wide;
  if (dir.empty()) {
    wide.resize(MAX_PATH + 1);
    UINT n = GetWindowsDirectoryW(reinterpret_cast<wchar_t*>(wide.data()), MAX_PATH + 1);
    wide.resize(n <= MAX_PATH ? n : 0);
  } else {
    std::u16string given = ToUtf16(dir);
    const wchar_t* in = reinterpret_cast<const wchar_t*>(given.c_str());
    DWORD need = GetFullPathNameW(in, 0, nullptr, nullptr);
    wide.resize(need);
    DWORD n = need > 0 ? GetFullPathNameW(in, need, reinterpret_cast<wchar_t*>(wide.data()), nullptr) : 0;
    wide.resize(n < need ? n : 0);
    if (wide.empty()) wide = given;
  }
  dir = FromUtf16(wide);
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
