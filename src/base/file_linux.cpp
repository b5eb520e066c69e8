#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace lc {

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int perm) {
  std::string target = path.string();
  std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return LastOsError("open " + tmp);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = LastOsError("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  // The permissions asked for hold even under a restrictive umask.
  ::fchmod(fd, static_cast<mode_t>(perm));
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error e = LastOsError("write " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = LastOsError("rename " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return Error{};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::string name = path.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(LastOsError("open " + name));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = LastOsError("read " + name);
      ::close(fd);
      return Fail(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error MakeDirs(const std::filesystem::path& path, int perm) {
  std::string full = path.string();
  if (full.empty()) return MakeError("mkdir: empty path");
  // Create each missing component in turn, like mkdir -p.
  for (size_t pos = 1; pos <= full.size(); pos++) {
    if (pos != full.size() && full[pos] != '/') continue;
    std::string part = full.substr(0, pos);
    if (::mkdir(part.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
      return LastOsError("mkdir " + part);
    }
  }
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return LastOsError("mkdir " + full);
  if (!S_ISDIR(st.st_mode)) return OsError("mkdir " + full, ENOTDIR);
  return Error{};
}

}  // namespace lc
