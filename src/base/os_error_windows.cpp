#include "base/os_error.h"

#include <windows.h>

#include "base/text.h"

namespace lc {

int LastOsErrorCode() { return static_cast<int>(GetLastError()); }

std::string OsErrorText(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  }
  if (buf != nullptr) LocalFree(buf);
  // System texts end in a full stop and a line break; messages here are fragments.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "windows error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

bool IsNotExist(const Error& e) {
  int code = e.Root().code;
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool IsTooLarge(const Error& e) { return e.Root().code == ERROR_FILE_TOO_LARGE; }

bool IsExist(const Error& e) {
  int code = e.Root().code;
  return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

}  // namespace lc
