#include "platform/elevation.h"

#include <windows.h>

#include <shellapi.h>

#include "base/file.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/executable.h"

namespace lc::platform {

bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Error RelaunchElevated(std::span<const std::string> args, bool hidden) {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  std::u16string file = ToUtf16(*exe);
  std::u16string params = ToUtf16(JoinWindowsArgs(args));
  std::u16string folder = PathFromUtf8(*exe).parent_path().u16string();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No process handle is needed; NOASYNC: the call finishes its work before returning, since
  // nothing of this process waits for the shell afterwards.
  info.fMask = SEE_MASK_NOASYNC;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = reinterpret_cast<const wchar_t*>(file.c_str());
  info.lpParameters = reinterpret_cast<const wchar_t*>(params.c_str());
  info.lpDirectory = reinterpret_cast<const wchar_t*>(folder.c_str());
  info.nShow = hidden ? SW_HIDE : SW_SHOWNORMAL;
  // A declined prompt fails with ERROR_CANCELLED, whose text says the operation was cancelled.
  if (!ShellExecuteExW(&info)) return LastOsError("ShellExecuteW runas " + *exe);
  return Error{};
}

}  // namespace lc::platform
