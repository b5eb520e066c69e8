#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace lc {

namespace {

// Makes a rename in folder durable: the folder's entry for the new file reaches the disk too, not
// only the file's data. Best effort; some file systems refuse to sync a folder.
Error tooLarge(const std::string& name, size_t maxBytes) {
  return MakeError(name + ": the file is larger than " + FormatSize(maxBytes), EFBIG);
}

void syncFolder(const std::filesystem::path& folder) {
  std::string name = folder.empty() ? std::string(".") : folder.string();
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// Writes data to path + ".tmp" and renames it over path; durable: with the syncs WriteFileAtomic
// promises.
Error writeReplace(const std::filesystem::path& path, std::string_view data, int perm, bool durable) {
  std::string target = path.string();
  std::string tmp = target + ".tmp";
  // Never through a link: an elevated process writes into folders that the user owns, where a link
  // planted at the temporary name would otherwise redirect the write.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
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
  // The permissions asked for hold even under a restrictive umask.
  ::fchmod(fd.get(), static_cast<mode_t>(perm));
  if (durable && ::fsync(fd.get()) != 0) return fail("write");
  // close reports write-back errors of some file systems (NFS); the descriptor is gone either way.
  if (::close(fd.release()) != 0) return fail("write");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename");
  // The new file is in place whatever the folder sync gives; a crash before the folder reaches the
  // disk can at worst bring back the previous file, which is whole.
  if (durable) syncFolder(path.parent_path());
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
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(LastOsError("open " + name));
  // The size refuses a large regular file at once; the count below also bounds files that grow
  // while being read and those whose size says nothing (pipes, /proc).
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxBytes) {
    return Fail(tooLarge(name, maxBytes));
  }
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
