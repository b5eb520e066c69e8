#include "platform/driver.h"

#include <fcntl.h>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace lc::platform {

Error CheckDriver() {
  // Opening alone creates no adapter: that takes an ioctl on the descriptor.
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return LastOsError("open /dev/net/tun");
  return Error{};
}

}  // namespace lc::platform
