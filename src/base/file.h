#pragma once
// Files as the program writes them: to a temporary file beside the target, then renamed over it,
// so a crash leaves either the old file or the new one, never a torn one. Files that several
// processes change go through base/shared_file.h as well.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc {

// Paths are UTF-8 everywhere in the program; these convert at the file-system boundary (on
// Windows a narrow path would otherwise be read in the ANSI code page).
[[nodiscard]] std::filesystem::path PathFromUtf8(std::string_view utf8);
[[nodiscard]] std::string PathToUtf8(const std::filesystem::path& path);

// Writes data to a temporary file of its own (the target's name plus ".<process>-<n>.tmp", so that
// concurrent writers never share one), flushes it to disk and renames it over path; on Linux the
// folder is then synced too, so the rename itself survives a crash (a failure of that last sync is
// not reported: the new file is already in place). A file already at path keeps its permissions and,
// where this process may give it, its owner; a new one gets perm (ignored on Windows). On Linux a
// symbolic link at path is written through: the file it names is replaced, the link stays, unless
// another user made the link to a file that user does not own (refused). On failure the target is
// untouched and the temporary file removed.
[[nodiscard]] Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int perm = 0644);
// WriteFileAtomic without flushing to disk: for a file rewritten many times a second that a crash
// may lose (readers still never see a torn one, only an older one, or after a power cut perhaps an
// empty one).
[[nodiscard]] Error WriteFileReplace(const std::filesystem::path& path, std::string_view data, int perm = 0644);

// Reads a whole file. A missing file gives an error for which IsNotExist is true; anything other
// than a regular file (a folder, a pipe, a device) is refused at once, never waited on.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);
// ReadFile for files that outside hands may have damaged: one larger than maxBytes is refused
// without reading more than maxBytes of it, with an error for which IsTooLarge is true
// ("<path>: the file is larger than 64 MiB").
[[nodiscard]] Result<std::string> ReadFileLimited(const std::filesystem::path& path, size_t maxBytes);

// Renames from to to, unless to exists: then nothing moves and the error is one for which IsExist
// is true.
[[nodiscard]] Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Where SetAsideFile moved a damaged file.
struct SetAside {
  std::filesystem::path name;  // the file name the file went to, or was to go to
  Error error;                 // the move's failure, if any
};
// Moves a damaged file out of the way, so that a write does not replace what may still be
// recovered by hand: to path plus ".bad", or the first free of ".bad.1", ".bad.2", ... when earlier
// ones are there. Those are never replaced.
[[nodiscard]] SetAside SetAsideFile(const std::filesystem::path& path);

// Creates the folder and its missing parents with the given permissions (ignored on Windows).
[[nodiscard]] Error MakeDirs(const std::filesystem::path& path, int perm = 0755);

}  // namespace lc
