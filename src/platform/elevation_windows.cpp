#include "platform/elevation.h"

#include <windows.h>

#include <shellapi.h>

#include "base/file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/acl_windows.h"
#include "platform/executable.h"

namespace lc::platform {

namespace {

// Starts this executable through the "runas" verb, which shows the elevation prompt. With process
// set, the new process's handle is returned through it for the caller to wait on and close.
Error runAs(std::span<const std::string> args, bool hidden, HANDLE* process) {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  if (std::optional<std::string> warning = ProgramFolderWarning()) log::Write(*warning);
  std::u16string file = ToUtf16(*exe);
  std::u16string params = ToUtf16(JoinWindowsArgs(args));
  std::u16string folder = PathFromUtf8(*exe).parent_path().u16string();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the call finishes its work before returning, since this process may end right after.
  info.fMask = SEE_MASK_NOASYNC | (process != nullptr ? SEE_MASK_NOCLOSEPROCESS : 0);
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = reinterpret_cast<const wchar_t*>(file.c_str());
  info.lpParameters = reinterpret_cast<const wchar_t*>(params.c_str());
  info.lpDirectory = reinterpret_cast<const wchar_t*>(folder.c_str());
  info.nShow = hidden ? SW_HIDE : SW_SHOWNORMAL;
  // A declined prompt fails with ERROR_CANCELLED, whose text says the operation was cancelled.
  if (!ShellExecuteExW(&info)) return LastOsError("ShellExecuteW runas " + *exe);
  if (process != nullptr) {
    if (info.hProcess == nullptr) return Errorf("ShellExecuteW runas {}: no process to wait for", *exe);
    *process = info.hProcess;
  }
  return Error{};
}

}  // namespace

bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Error RelaunchElevated(std::span<const std::string> args, bool hidden) { return runAs(args, hidden, nullptr); }

Result<int> RunElevated(std::span<const std::string> args) {
  HANDLE process = nullptr;
  if (Error e = runAs(args, false, &process)) return Fail(e);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  bool ok = GetExitCodeProcess(process, &code) != 0;
  Error e = ok ? Error{} : LastOsError("the elevated copy's exit status");
  CloseHandle(process);
  if (!ok) return Fail(e);
  return static_cast<int>(code);
}

std::optional<std::string> ProgramFolderWarning() {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return std::nullopt;
  std::filesystem::path file = PathFromUtf8(*exe);
  std::filesystem::path dll = file.parent_path() / "wintun.dll";
  const std::pair<std::filesystem::path, std::string> checks[] = {
      {file.parent_path(), "the folder " + PathToUtf8(file.parent_path())},
      {file, PathToUtf8(file)},
      {dll, PathToUtf8(dll)},
  };
  for (const auto& [path, what] : checks) {
    // What cannot be read (a wintun.dll that is not there) is not warned about.
    Result<PathSecurity> s = SecurityOf(path);
    if (!s) continue;
    if (std::optional<std::string> who = WritableByOthers(s->security)) {
      return ProgramFolderWarningText(what, TrusteeName(*who),
                                      "Install Lanecaster with its installer, which puts it under Program Files.");
    }
  }
  return std::nullopt;
}

}  // namespace lc::platform
