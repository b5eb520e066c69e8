#include "update/update.h"

#include <windows.h>

#include <shellapi.h>

#include "base/file.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/elevation.h"

namespace lc::update {

Error launchInstaller(const std::string& path) {
  std::u16string file = ToUtf16(path);
  std::u16string params = ToUtf16(platform::JoinWindowsArgs(InstallerArgs()));
  std::u16string folder = PathFromUtf8(path).parent_path().u16string();
  // The shell rather than CreateProcess: an installer that asks for elevation gets its prompt
  // instead of failing with ERROR_ELEVATION_REQUIRED. Nothing waits for it.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpFile = reinterpret_cast<const wchar_t*>(file.c_str());
  info.lpParameters = reinterpret_cast<const wchar_t*>(params.c_str());
  info.lpDirectory = reinterpret_cast<const wchar_t*>(folder.c_str());
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return LastOsError("start " + path);
  return Error{};
}

}  // namespace lc::update
