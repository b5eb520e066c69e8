// lanecaster.com: the console half of the program. lanecaster.exe is built for the graphical
// subsystem, so a console does not wait for it: typing `lanecaster status` in cmd or PowerShell
// would return at once, with the exit status lost and the output after the next prompt. Both look
// for "lanecaster" with the .com extension first, which finds this small console program; it starts
// lanecaster.exe from its own folder with the same command line, waits for it and ends with its exit
// status.
//
// Standard streams redirected to files or pipes are handed on; those that are the console are not,
// so that lanecaster.exe attaches to this console itself and also receives Ctrl+C there. This
// process ignores Ctrl+C and Ctrl+Break meanwhile: lanecaster.exe decides how it ends.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/elevation.h"

namespace {

BOOL WINAPI passOn(DWORD event) {
  // Ctrl+C and Ctrl+Break are lanecaster.exe's to handle; closing the console ends both.
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// The handle to give the child for one stream: none when it is the console (the child attaches to
// it), else an inheritable copy.
HANDLE forChild(DWORD which, std::vector<HANDLE>& inherit) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  // One handle may serve two streams (output and error to the same file).
  inherit.push_back(copy);
  return copy;
}

void fail(const wchar_t* what) {
  wchar_t text[512];
  DWORD code = GetLastError();
  DWORD n =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, 512, nullptr);
  std::wstring line = L"error: ";
  line += what;
  line += L": ";
  line.append(text, n);
  DWORD written = 0;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (!WriteConsoleW(err, line.c_str(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    std::string narrow(line.begin(), line.end());
    WriteFile(err, narrow.data(), static_cast<DWORD>(narrow.size()), &written, nullptr);
  }
}

}  // namespace

int main() {
  // lanecaster.exe beside this program: the same path with the other extension.
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) {
      fail(L"GetModuleFileNameW");
      return 1;
    }
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  size_t dot = exe.find_last_of(L'.'), slash = exe.find_last_of(L"\\/");
  if (dot == std::wstring::npos || (slash != std::wstring::npos && slash > dot)) dot = exe.size();
  exe = exe.substr(0, dot) + L".exe";

  // The words after this program's name go on exactly as they were typed.
  std::u16string_view tail = lc::platform::CommandTail(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  std::wstring line = L"\"" + exe + L"\"" + std::wstring(reinterpret_cast<const wchar_t*>(tail.data()), tail.size());

  std::vector<HANDLE> inherit;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = forChild(STD_INPUT_HANDLE, inherit);
  si.StartupInfo.hStdOutput = forChild(STD_OUTPUT_HANDLE, inherit);
  si.StartupInfo.hStdError = forChild(STD_ERROR_HANDLE, inherit);

  // Only those handles are inherited, nothing else of this process.
  std::vector<std::byte> listMemory;
  DWORD flags = 0;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    listMemory.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                  inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      si.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }

  SetConsoleCtrlHandler(passOn, TRUE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, si.lpAttributeList != nullptr ? TRUE : FALSE, flags,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    fail(exe.c_str());
    return 1;
  }
  for (HANDLE h : inherit) CloseHandle(h);
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  return static_cast<int>(code);
}
