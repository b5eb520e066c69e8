#include "base/shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace lc {

namespace {

constexpr auto kRetry = std::chrono::milliseconds(10);

}  // namespace

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path, Duration wait) {
  if (path.has_parent_path()) {
    if (Error e = MakeDirs(path.parent_path(), 0755)) return Fail(e);
  }
  const std::string name = path.string() + ".lock";
  // Not through a link, and not a pipe or folder that another user put at the name.
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(LastOsError("open " + name));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(LastOsError("stat " + name));
  if (!S_ISREG(st.st_mode)) return Fail(MakeError(name + " is not a file; it cannot serve as a lock", EINVAL));
  // Root (the elevated routing process, or sudo) making the lock in a user's folder gives it to
  // that user, who could otherwise never open it again.
  struct stat folder {};
  if (::geteuid() == 0 && st.st_uid == 0 &&
      ::stat(path.parent_path().empty() ? "." : path.parent_path().c_str(), &folder) == 0 && folder.st_uid != 0) {
    (void)::fchown(fd.get(), folder.st_uid, folder.st_gid);
  }
  // flock locks belong to the open file, so two threads of one process exclude each other as two
  // processes do; the kernel drops the lock when the holder's descriptor closes, also at a crash.
  const SteadyTime until = SteadyNow() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(LastOsError("lock " + name));
    if (SteadyNow() >= until) {
      return Fail(MakeError(path.string() + " is being changed by another program (it holds " + name + "); try again",
                            EWOULDBLOCK));
    }
    std::this_thread::sleep_for(kRetry);
  }
  return FileLock(fd.release());
}

void FileLock::release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
  handle_ = -1;
}

}  // namespace lc
