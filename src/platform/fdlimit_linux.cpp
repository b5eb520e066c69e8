#include "platform/fdlimit.h"

#include <sys/resource.h>

namespace lc::platform {

std::optional<uint64_t> RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // A hard limit of "unlimited" is not accepted as a soft one on every kernel; the current one
    // then stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

std::optional<uint64_t> FileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace lc::platform
