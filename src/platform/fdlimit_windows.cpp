// Windows has no per-process limit on open sockets that a program can raise: handles are limited
// only by memory.

#include "platform/fdlimit.h"

namespace lc::platform {

std::optional<uint64_t> RaiseFileLimit() { return std::nullopt; }

std::optional<uint64_t> FileLimit() { return std::nullopt; }

}  // namespace lc::platform
