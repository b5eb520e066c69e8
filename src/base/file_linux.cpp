#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace lc {

namespace {

Error tooLarge(const std::string& name, size_t maxBytes) {
  return MakeError(name + ": the file is larger than " + FormatSize(maxBytes), EFBIG);
}

// Makes a rename in folder durable: the folder's entry for the new file reaches the disk too, not
// only the file's data. Best effort; some file systems refuse to sync a folder.
void syncFolder(const std::filesystem::path& folder) {
  std::string name = folder.empty() ? std::string(".") : folder.string();
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// What a stat mode says a file is, for a message that refuses it.
std::string_view fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The file a write to path lands on: path itself, or, when path is a symbolic link (or a chain of
// them), the file the last one names, so that a rules file kept elsewhere and linked into place
// stays where it is. A link is followed only when this user made it, root made it, or its owner
// owns what it names: a link that another user planted in a folder we write (an elevated process
// writes into the user's folders) must not aim our write at a file that user may not change.
Result<std::filesystem::path> writeTarget(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat link {};
    if (::lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return at;
    std::error_code ec;
    std::filesystem::path to = std::filesystem::read_symlink(at, ec);
    if (ec) return Fail(OsError("readlink " + at.string(), ec.value()));
    if (to.is_relative()) to = at.parent_path() / to;
    struct stat named {};
    const bool namedExists = ::lstat(to.c_str(), &named) == 0;
    const bool trusted = link.st_uid == ::geteuid() || link.st_uid == 0 || (namedExists && named.st_uid == link.st_uid);
    if (!trusted) {
      return Fail(MakeError(
          fmt::format("{} is a link to {} that another user made; it is not written through", at.string(), to.string()),
          EPERM));
    }
    at = to;
  }
  return Fail(OsError("open " + path.string(), ELOOP));
}

// Writes data to a temporary file of its own beside the target and renames it over the target;
// durable: with the syncs WriteFileAtomic promises.
Error writeReplace(const std::filesystem::path& path, std::string_view data, int perm, bool durable) {
  Result<std::filesystem::path> where = writeTarget(path);
  if (!where) return where.error();
  const std::string target = where->string();
  // A file that is there keeps its permissions and, where this process may give them, its owner.
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = replacing ? (old.st_mode & 07777) : static_cast<mode_t>(perm);
  // Each write has a name of its own, so that writers in other processes or threads never write
  // into one another's file. Never through a link, never onto something already there: an elevated
  // process writes into folders that the user owns, where a planted link or file would otherwise
  // redirect the write.
  static std::atomic<uint64_t> serial{0};
  const std::string tmp =
      fmt::format("{}.{}-{}.tmp", target, ::getpid(), serial.fetch_add(1, std::memory_order_relaxed));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return LastOsError("open " + tmp);
  auto fail = [&](std::string_view op) {
    Error e = LastOsError(std::string(op) + " " + tmp);
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // The permissions asked for (or kept) hold even under a restrictive umask.
  (void)::fchmod(fd.get(), mode);
  // Best effort: only root may give a file away; a user replacing a file it does not own (in its
  // own folder) makes it its own, as any editor would.
  if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    (void)::fchown(fd.get(), old.st_uid, old.st_gid);
  }
  if (durable && ::fsync(fd.get()) != 0) return fail("write");
  // close reports write-back errors of some file systems (NFS); the descriptor is gone either way.
  if (::close(fd.release()) != 0) return fail("write");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename");
  // The new file is in place whatever the folder sync gives; a crash before the folder reaches the
  // disk can at worst bring back the previous file, which is whole.
  if (durable) syncFolder(where->parent_path());
  return Error{};
}

}  // namespace

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int perm) {
  return writeReplace(path, data, perm, true);
}

Error WriteFileReplace(const std::filesystem::path& path, std::string_view data, int perm) {
  return writeReplace(path, data, perm, false);
}

Result<std::string> ReadFileLimited(const std::filesystem::path& path, size_t maxBytes) {
  std::string name = path.string();
  // Without waiting: a pipe put in a file's place would otherwise hold the open until a writer
  // comes, and a read of it until the writer ends.
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(LastOsError("open " + name));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(LastOsError("stat " + name));
  if (!S_ISREG(st.st_mode)) {
    return Fail(MakeError(fmt::format("{} is {}, not a file; it is not read", name, fileKind(st.st_mode)), EINVAL));
  }
  // The size refuses a large file at once; the count below also bounds files that grow while being
  // read and those whose size says nothing (/proc).
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Fail(tooLarge(name, maxBytes));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastOsError("read " + name));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > maxBytes - out.size()) return Fail(tooLarge(name, maxBytes));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string src = from.string();
  std::string dst = to.string();
  std::string context = "rename " + src + " to " + dst;
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return Error{};
  if (errno != EINVAL && errno != ENOSYS) return LastOsError(context);
  // A file system without RENAME_NOREPLACE (some network and FUSE ones): look first. Something
  // created at the target in between would be replaced; nothing of ours races for these names.
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0) return OsError(context, EEXIST);
  if (::rename(src.c_str(), dst.c_str()) != 0) return LastOsError(context);
  return Error{};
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
