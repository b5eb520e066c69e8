#include "platform/run.h"

#include <windows.h>

#include <vector>

#include "base/os_error.h"
#include "base/text.h"
#include "platform/elevation.h"

namespace lc::platform {

namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset(HANDLE n = nullptr) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = n;
  }
};

}  // namespace

Error Run(std::string_view program, std::span<const std::string> args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd, nul;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return RunError(program, args, LastOsError("pipe"), "");
  // Only the child's end is inherited.
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  nul.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul.h;
  si.hStdOutput = writeEnd.h;
  si.hStdError = writeEnd.h;
  std::vector<std::string> words{std::string(program)};
  words.insert(words.end(), args.begin(), args.end());
  std::u16string line = ToUtf16(JoinWindowsArgs(words));
  PROCESS_INFORMATION pi{};
  // The system looks the program up on PATH (adding ".exe") from the first word of the line.
  if (!CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi)) {
    return RunError(program, args, LastOsError("exec " + std::string(program)), "");
  }
  Handle process, thread;
  process.h = pi.hProcess;
  thread.h = pi.hThread;
  // The child holds the write end now; ours must go for the reads to end with the child.
  writeEnd.reset();

  std::string output;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return RunError(program, args, LastOsError("wait"), output);
  if (code != 0) return RunError(program, args, MakeError("exit status " + std::to_string(code)), output);
  return Error{};
}

}  // namespace lc::platform
