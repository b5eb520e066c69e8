#include "platform/driver.h"

#include <windows.h>

#include "base/file.h"
#include "platform/executable.h"

namespace lc::platform {

Error CheckDriver() {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  std::filesystem::path dll = PathFromUtf8(*exe).parent_path() / "wintun.dll";
  DWORD attrs = GetFileAttributesW(dll.wstring().c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error{};
  return Errorf("wintun.dll not found next to {}", *exe);
}

}  // namespace lc::platform
