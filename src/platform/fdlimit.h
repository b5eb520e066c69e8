#pragma once
// The process's limit on open descriptors (files and sockets). A routing process holds several per
// connection (the captured side, the outbound side, a pipe for the kernel copy), so the soft limit
// that a login session starts with (often 1024) is raised to the hard limit at start.

#include <cstdint>
#include <optional>

namespace lc::platform {

// Raises the soft limit on open descriptors to the hard limit; returns the soft limit in force
// afterwards, or none where the system has no such limit (Windows) or it cannot be read.
std::optional<uint64_t> RaiseFileLimit();

// The soft limit in force now; none where the system has none.
[[nodiscard]] std::optional<uint64_t> FileLimit();

}  // namespace lc::platform
