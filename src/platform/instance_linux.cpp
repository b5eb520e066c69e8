#include "platform/instance.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace lc::platform {

namespace {

// Where a process of this user keeps its guards. Root's (the routing modes) are in /run, where no
// other user can create a file; anyone else's in the user's own runtime folder. Either way the
// folder must be the process's own and closed to others, or a planted folder or file could hold
// the guard for it.
std::optional<std::filesystem::path> ownFolder() {
  const uid_t uid = ::geteuid();
  std::filesystem::path runtime;
  if (uid == 0) {
    runtime = "/run";
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    runtime = xdg;
  } else {
    runtime = fmt::format("/run/user/{}", uid);
  }
  std::filesystem::path folder = runtime / "lanecaster";
  (void)::mkdir(folder.c_str(), uid == 0 ? 0755 : 0700);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 022) != 0) {
    return std::nullopt;
  }
  return folder;
}

// The folders a guard may be held in, as seen by this process: root's and this user's.
std::vector<std::filesystem::path> guardFolders() {
  std::vector<std::filesystem::path> out{"/run/lanecaster"};
  if (::geteuid() != 0) {
    if (std::optional<std::filesystem::path> own = ownFolder()) out.push_back(*own);
  }
  return out;
}

std::string lockName(std::string_view name) { return std::string(name) + ".lock"; }

// The process holding a lock on the file (device and inode) as /proc/locks lists it, which every
// user may read, so that an unprivileged command sees root's guard in a folder it may not open.
// Lines read "1: FLOCK  ADVISORY  WRITE 1234 00:19:5678 0 EOF"; waiters carry "->" and are skipped.
struct Holder {
  bool held = false;
  long pid = 0;
};

std::optional<Holder> lockHolder(const struct stat& file) {
  Result<std::string> locks = ReadFile("/proc/locks");
  if (!locks) return std::nullopt;
  const std::string want = fmt::format("{:02x}:{:02x}:{}", major(file.st_dev), minor(file.st_dev), file.st_ino);
  for (std::string_view line : Split(*locks, '\n')) {
    std::vector<std::string_view> words;
    for (std::string_view w : Split(line, ' ')) {
      if (!w.empty()) words.push_back(w);
    }
    if (words.size() < 6 || words[1] == "->") continue;
    if (words[5] != want) continue;
    Holder h{true, 0};
    std::from_chars(words[4].data(), words[4].data() + words[4].size(), h.pid);
    return h;
  }
  return Holder{};
}

}  // namespace

bool HoldGuard(std::string_view name) {
  std::optional<std::filesystem::path> folder = ownFolder();
  if (!folder) return true;  // nowhere safe to keep it: the guard is broken, not held by another
  const std::string path = (*folder / lockName(name)).string();
  // Only this user can open the file (0600, in a folder closed to others), so only this user's
  // processes can ever hold it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return true;
  // A flock lock belongs to this open file: a second take in the same process fails like one in
  // another, and the kernel drops the lock when the process ends, however it ends.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  // Held until the process ends. Close-on-exec, so that a process this one starts does not inherit
  // it.
  (void)fd.release();
  return true;
}

bool GuardHeld(std::string_view name) {
  for (const std::filesystem::path& folder : guardFolders()) {
    struct stat st {};
    if (::stat((folder / lockName(name)).c_str(), &st) != 0) continue;
    std::optional<Holder> h = lockHolder(st);
    // Without /proc/locks nothing can be told: a guard that exists counts as held.
    if (!h || h->held) return true;
  }
  return false;
}

std::string GuardHolder(std::string_view name) {
  for (const std::filesystem::path& folder : guardFolders()) {
    const std::filesystem::path path = folder / lockName(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    std::optional<Holder> h = lockHolder(st);
    if (!h || !h->held) continue;
    std::string who = fmt::format("process {}", h->pid);
    if (Result<std::string> comm = ReadFile(fmt::format("/proc/{}/comm", h->pid))) {
      std::string_view command = TrimSpace(*comm);
      struct stat proc {};
      std::string user;
      if (::stat(fmt::format("/proc/{}", h->pid).c_str(), &proc) == 0) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buf[1024];
        if (::getpwuid_r(proc.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
          user = found->pw_name;
        } else {
          user = fmt::format("uid {}", proc.st_uid);
        }
      }
      who += user.empty() ? fmt::format(" ({})", command) : fmt::format(" ({}, user {})", command, user);
    }
    return fmt::format("{} holds {}", who, path.string());
  }
  return {};
}

}  // namespace lc::platform
