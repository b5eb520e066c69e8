#include "platform/sysinfo.h"

#include <sys/random.h>
#include <sys/utsname.h>

#include <cerrno>

#include "base/os_error.h"

namespace lc::platform {

std::string OsName() { return "linux"; }

std::string OsBuild() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return u.release;
}

Error RandomBytes(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastOsError("getrandom");
    }
    done += static_cast<size_t>(n);
  }
  return Error{};
}

}  // namespace lc::platform
