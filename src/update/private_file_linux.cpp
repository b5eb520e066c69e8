#include "update/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/folders.h"
#include "base/os_error.h"
#include "update/crypto.h"
#include "update/update.h"

namespace lc::update {

Error MakePrivateDir(const std::string& dir) {
  std::filesystem::path p = PathFromUtf8(dir);
  if (p.has_parent_path()) {
    if (Error e = MakeDirs(p.parent_path())) return e;
  }
  if (mkdir(dir.c_str(), 0700) == 0) return Error{};
  if (errno != EEXIST) return LastOsError("mkdir " + dir);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return LastOsError("lstat " + dir);
  // A shared temporary folder lets anyone create this name first: only our own real folder will do.
  if (!S_ISDIR(st.st_mode)) return Errorf("{}: not a folder (a link or a file is in its place)", dir);
  if (st.st_uid != geteuid()) return Errorf("{}: the folder belongs to another user", dir);
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return LastOsError("chmod " + dir);
  return Error{};
}

Result<std::string> InstallerDir() { return PathToUtf8(PathFromUtf8(TempDir()) / "lanecaster-update"); }

Error PrepareInstallerDir(const std::string& dir) { return MakePrivateDir(dir); }

Result<HeldFile> HeldFile::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(LastOsError("open " + path));
  HeldFile held(fd, path);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(LastOsError("examine " + path));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: not a file (a link or a folder is in its place)", path));
  return held;
}

HeldFile::~HeldFile() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

Result<std::string> HeldFile::Sum() {
  int fd = static_cast<int>(handle_);
  Sha256 sum;
  std::string buffer(64 * 1024, '\0');
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(LastOsError("read " + path_));
    if (n == 0) break;
    sum.Write(std::string_view(buffer.data(), static_cast<size_t>(n)));
    at += n;
  }
  return sum.HexSum();
}

Result<PrivateFile> PrivateFile::Create(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(LastOsError("open " + path));
  PrivateFile f(fd, path);
  if (fchmod(fd, 0600) != 0) return Fail(LastOsError("chmod " + path));
  return f;
}

PrivateFile::~PrivateFile() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

Error PrivateFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastOsError("write " + path_);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error{};
}

Error PrivateFile::Close() {
  int fd = static_cast<int>(handle_);
  handle_ = kNone;
  if (::close(fd) != 0) return LastOsError("close " + path_);
  return Error{};
}

}  // namespace lc::update
