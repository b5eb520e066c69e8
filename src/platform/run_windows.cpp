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

// The system's own copy of a tool named without a folder ("schtasks" is System32\schtasks.exe), so
// that an elevated process never runs a same-named program from its working folder or its own
// folder, which the command-line search would try first. Empty when the system has none.
std::u16string systemTool(std::string_view program) {
  if (program.find_first_of("\\/:") != std::string_view::npos) return {};
  wchar_t dir[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  std::u16string path(reinterpret_cast<const char16_t*>(dir), n);
  path += u"\\" + ToUtf16(program);
  if (path.size() < 4 || path.substr(path.size() - 4) != u".exe") path += u".exe";
  DWORD attrs = GetFileAttributesW(reinterpret_cast<const wchar_t*>(path.c_str()));
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  return path;
}

}  // namespace

Error Run(std::string_view program, std::span<const std::string> args) {
  Captured c = RunCapture(program, args, true);
  if (c.err) return RunError(program, args, c.err, c.output);
  return Error{};
}

Captured RunCapture(std::string_view program, std::span<const std::string> args, bool withStderr) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd, nul;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return {"", LastOsError("pipe")};
  // Only the child's end is inherited.
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  nul.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr));
  if (nul.h == INVALID_HANDLE_VALUE) return {"", LastOsError("open NUL")};

  // The child inherits these two handles and nothing else: without the list it would get every
  // inheritable handle of this process, sockets of routed connections included, and keep them (and
  // their ports) open for as long as it runs.
  HANDLE inheritOnly[] = {writeEnd.h, nul.h};
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<std::byte> listMemory(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) return {"", LastOsError("attribute list")};
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListGuard() { DeleteProcThreadAttributeList(l); }
  } listGuard{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inheritOnly, sizeof inheritOnly, nullptr,
                                 nullptr)) {
    return {"", LastOsError("attribute list")};
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = writeEnd.h;
  si.StartupInfo.hStdError = withStderr ? writeEnd.h : nul.h;
  si.lpAttributeList = list;
  std::vector<std::string> words{std::string(program)};
  words.insert(words.end(), args.begin(), args.end());
  std::u16string line = ToUtf16(JoinWindowsArgs(words));
  PROCESS_INFORMATION pi{};
  // Without the system's copy, the system looks the program up from the first word of the line.
  std::u16string app = systemTool(program);
  if (!CreateProcessW(app.empty() ? nullptr : reinterpret_cast<const wchar_t*>(app.c_str()),
                      reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return {"", LastOsError("exec " + std::string(program))};
  }
  Handle process, thread;
  process.h = pi.hProcess;
  thread.h = pi.hThread;
  // The child holds the write end now; ours must go for the reads to end with the child.
  writeEnd.reset();

  std::string raw;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n > 0) raw.append(buf, n);
  WaitForSingleObject(process.h, INFINITE);
  std::string output = ToolText(raw);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return {output, LastOsError("wait")};
  if (code != 0) return {output, MakeError("exit status " + std::to_string(code))};
  return {output, Error{}};
}

std::string ToolText(std::string_view raw) {
  // Console tools write to a pipe in the console's code page, which for a process started without
  // a console window is the OEM one ("Ö" is 0x99 in code page 437 and 850), not UTF-8.
  if (raw.empty()) return {};
  int n = MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
  if (n <= 0) return std::string(raw);
  std::u16string wide(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), reinterpret_cast<wchar_t*>(wide.data()),
                      n);
  return FromUtf16(wide);
}

}  // namespace lc::platform
