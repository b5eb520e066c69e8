#pragma once
// The OS half of the control markers: creating and deleting one marker file.

#include <filesystem>

#include "base/error.h"

namespace lc::state {

// Creates the empty file, or truncates it, with permissions 0666 whatever the umask (when this
// user owns it). A link at the path is not followed, nor is a pipe waited on.
[[nodiscard]] Error CreateMarkerFile(const std::filesystem::path& path);
// Deletes the file (a link at the path itself, never what it points to); true when this call
// deleted it. Of several processes racing for one file, only one deletion succeeds.
[[nodiscard]] bool DeleteMarkerFile(const std::filesystem::path& path);

}  // namespace lc::state
