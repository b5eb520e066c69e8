#include "platform/executable.h"

#include <windows.h>

#include "base/os_error.h"
#include "base/text.h"

namespace lc::platform {

Result<std::string> ExecutablePath() {
  // Long paths can exceed MAX_PATH; the buffer grows until the whole path fits.
  std::u16string buf(MAX_PATH, u'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buf.data()), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(LastOsError("GetModuleFileNameW"));
    if (n < buf.size()) {
      buf.resize(n);
      return FromUtf16(buf);
    }
    if (buf.size() >= 32768) return Fail(MakeError("GetModuleFileNameW: the path is too long"));
    buf.resize(buf.size() * 2);
  }
}

int64_t ProcessID() { return GetCurrentProcessId(); }

Error SetEnvironment(const std::string& name, const std::string& value) {
  std::u16string n = ToUtf16(name), v = ToUtf16(value);
  if (!SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(n.c_str()),
                               reinterpret_cast<const wchar_t*>(v.c_str())))
    return LastOsError("set " + name);
  return Error{};
}

}  // namespace lc::platform
