#include "platform/executable.h"

#include <stdlib.h>
#include <unistd.h>

#include "base/os_error.h"

namespace lc::platform {

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(LastOsError("readlink /proc/self/exe"));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(MakeError("readlink /proc/self/exe: the path is too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

int64_t ProcessID() { return ::getpid(); }

Error SetEnvironment(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return LastOsError("setenv " + name);
  return Error{};
}

}  // namespace lc::platform
