#pragma once
// Files that several processes change: the rules file (the `limit` command, the window), the
// window's settings, the statistics state. A change there is a read-modify-write, and two at once
// must not lose one of them, nor may one report success for a change the other overwrote. So every
// writer of such a file takes its lock around the whole change: a lock file beside it ("rules.json"
// has "rules.json.lock"), held by one process or thread at a time and released when the holder
// ends, however it ends. The file itself is still replaced whole through WriteFileAtomic, so
// readers need no lock.
//
//   Error e = UpdateFile(path, 1 << 20, [](const std::optional<std::string>& current) -> Result<std::string> {
//     Settings s = current ? DecodeSettings(*current) : Settings{};
//     s.theme = "dark";
//     return EncodeSettings(s);
//   });

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace lc {

// How long a writer waits for another to finish before it gives up with an error.
inline constexpr Duration FileLockWait = std::chrono::seconds(10);

// The lock of one shared file, held from Acquire until it is destroyed.
class FileLock {
 public:
  // Takes the lock of path (path + ".lock", made when missing, with path's folder), waiting up to
  // wait while another process or thread holds it. The lock file is this user's alone (0600); made
  // by root in a folder it does not own, it goes to the folder's owner. Errors name the file:
  // "<path> is being changed by another program (it holds <path>.lock); try again".
  [[nodiscard]] static Result<FileLock> Acquire(const std::filesystem::path& path, Duration wait = FileLockWait);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  void release();

  intptr_t handle_;  // the open lock file: a descriptor, or a HANDLE on Windows; -1 when none
};

// What a change makes of the file's current text (none when the file is missing): the new text,
// or an error, which leaves the file as it is.
using FileChange = std::function<Result<std::string>(const std::optional<std::string>& current)>;

// A read-modify-write of path under its lock: reads the file (up to maxBytes; a missing file is
// none, any other failure to read is the error), asks change for the new text and writes it with
// WriteFileAtomic (perm for a new file; an existing one keeps its own).
[[nodiscard]] Error UpdateFile(const std::filesystem::path& path, size_t maxBytes, const FileChange& change,
                               int perm = 0644);

}  // namespace lc
