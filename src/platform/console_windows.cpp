#include "platform/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdlib>

#include "base/file.h"
#include "base/os_error.h"
#include "base/text.h"

namespace lc::platform {

namespace {

// Makes the C descriptor fd the descriptor behind stream, in binary mode, and its OS handle the
// Windows standard handle stdId. The descriptor is duplicated; the caller keeps its own.
void adopt(int fd, std::FILE* stream, DWORD stdId, const char* mode) {
  std::fflush(stream);
  int target = _fileno(stream);
  if (target < 0) {
    // A graphical program started without standard handles may have streams without a
    // descriptor; give the stream one first so that there is something to replace.
    if (std::freopen("NUL", mode, stream) == nullptr) return;
    target = _fileno(stream);
    if (target < 0) return;
  }
  if (_dup2(fd, target) != 0) return;
  _setmode(target, _O_BINARY);
  SetStdHandle(stdId, reinterpret_cast<HANDLE>(_get_osfhandle(target)));
}

// Opens a console device ("CONOUT$", "CONIN$") as a C descriptor, or -1.
int openConsole(const wchar_t* name, int flags) {
  HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

UINT savedOutputCP = 0;

void restoreOutputCP() {
  if (savedOutputCP != 0) SetConsoleOutputCP(savedOutputCP);
}

bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Points the standard streams that have no handle at the console this process is attached to.
void useConsoleFor(bool out, bool err, bool in) {
  if (out || err) {
    if (int fd = openConsole(L"CONOUT$", _O_WRONLY); fd >= 0) {
      if (out) adopt(fd, stdout, STD_OUTPUT_HANDLE, "wb");
      if (err) adopt(fd, stderr, STD_ERROR_HANDLE, "wb");
      _close(fd);
      // Our text is UTF-8; the console shows it as such while we run, and gets its own code page
      // back when we exit.
      savedOutputCP = GetConsoleOutputCP();
      if (savedOutputCP != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) std::atexit(restoreOutputCP);
    }
  }
  if (in) {
    if (int fd = openConsole(L"CONIN$", _O_RDONLY); fd >= 0) {
      adopt(fd, stdin, STD_INPUT_HANDLE, "rb");
      _close(fd);
    }
  }
}

}  // namespace

std::vector<std::string> CommandLineArgs(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &n);
  if (words == nullptr) return out;
  for (int i = 0; i < n; i++) out.push_back(FromUtf16(reinterpret_cast<const char16_t*>(words[i])));
  LocalFree(words);
  return out;
}

void InitStdio() {
  // A program started without standard handles has no descriptors to set yet; AttachParentConsole
  // and RedirectStd set the mode of those they create.
  auto binary = [](std::FILE* stream, DWORD stdId) {
    HANDLE h = GetStdHandle(stdId);
    if (h != nullptr && h != INVALID_HANDLE_VALUE && _fileno(stream) >= 0) _setmode(_fileno(stream), _O_BINARY);
  };
  binary(stdout, STD_OUTPUT_HANDLE);
  binary(stderr, STD_ERROR_HANDLE);
}

bool HasConsole() { return GetConsoleWindow() != nullptr; }

void ShowError(std::string_view text) {
  std::u16string wide = ToUtf16(text);
  MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(wide.c_str()), L"Lanecaster", MB_ICONERROR);
}

bool NeedsErrorBox() { return !HasConsole(); }

void AttachParentConsole() {
  if (HasConsole()) return;
  // Output and errors both going to files or pipes stay there: nothing would use the console.
  bool out = !valid(GetStdHandle(STD_OUTPUT_HANDLE)), err = !valid(GetStdHandle(STD_ERROR_HANDLE));
  if (!out && !err) return;
  // Attached, the process also receives the console's Ctrl+C, and errors need no message box.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  useConsoleFor(out, err, !valid(GetStdHandle(STD_INPUT_HANDLE)));
}

bool OpenOwnConsole() {
  if (HasConsole()) return false;
  // Streams redirected by whoever started the process stay where they are.
  bool out = !valid(GetStdHandle(STD_OUTPUT_HANDLE)), err = !valid(GetStdHandle(STD_ERROR_HANDLE));
  bool in = !valid(GetStdHandle(STD_INPUT_HANDLE));
  if (!out && !err) return false;
  if (!AllocConsole()) return false;
  // A copy started hidden (run -hidden) keeps its window hidden; the system does not always carry
  // the start-up state over to a console made later.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  if ((si.dwFlags & STARTF_USESHOWWINDOW) != 0 && si.wShowWindow == SW_HIDE) {
    if (HWND w = GetConsoleWindow(); w != nullptr) ShowWindow(w, SW_HIDE);
  }
  SetConsoleTitleW(L"Lanecaster");
  useConsoleFor(out, err, in);
  return true;
}

void HoldConsole(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
}

Result<std::FILE*> CreateOutputFile(const std::string& path) {
  std::FILE* f = _wfopen(PathFromUtf8(path).c_str(), L"wb");
  if (f == nullptr) return Fail(LastOsError("open " + path));
  return f;
}

void RedirectStd(std::FILE* file) {
  int fd = _fileno(file);
  adopt(fd, stdout, STD_OUTPUT_HANDLE, "wb");
  adopt(fd, stderr, STD_ERROR_HANDLE, "wb");
}

}  // namespace lc::platform
