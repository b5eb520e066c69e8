#include "platform/elevation.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/executable.h"

namespace lc::platform {

namespace {

// Whether an executable of this name is on PATH.
bool onPath(std::string_view name) {
  // Split gives views into the text: it must outlive the loop.
  const std::string path = Getenv("PATH");
  for (std::string_view dir : Split(path, ':')) {
    if (dir.empty()) continue;
    std::string full = std::string(dir) + "/" + std::string(name);
    if (::access(full.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string userName(uid_t uid) {
  struct passwd* pw = ::getpwuid(uid);
  if (pw != nullptr && pw->pw_name != nullptr) return std::string("the user ") + pw->pw_name;
  return "the user " + std::to_string(uid);
}

}  // namespace

bool IsElevated() { return ::geteuid() == 0; }

Error RelaunchElevated(std::span<const std::string> args, bool /*hidden*/) {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  // sudo asks on the terminal the user typed the command in; pkexec asks through the desktop's
  // authentication agent, which also serves a program started without a terminal.
  if (std::optional<std::string> warning = ProgramFolderWarning()) log::Write(*warning);
  bool useSudo = ::isatty(STDIN_FILENO) == 1 && onPath("sudo");
  std::vector<std::string> cmd = ElevationCommand(*exe, args, useSudo);
  std::vector<char*> argv;
  for (std::string& word : cmd) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The elevated copy takes this process's place: same terminal, same process for whoever waits
  // on it. Guards and other descriptors are close-on-exec, so it can take them itself.
  ::execvp(argv[0], argv.data());
  return LastOsError("exec " + cmd[0]);
}

// The elevated copy takes this process's place, so its exit status is the one this process ends with.
Result<int> RunElevated(std::span<const std::string> args) { return Fail(RelaunchElevated(args, false)); }

std::optional<std::string> ProgramFolderWarning() {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return std::nullopt;
  const std::string folder = PathToUtf8(PathFromUtf8(*exe).parent_path());
  const std::pair<std::string, std::string> checks[] = {{folder, "the folder " + folder}, {*exe, *exe}};
  constexpr std::string_view fix = "Install it where only root can change it, such as /usr/local/bin.";
  for (const auto& [path, what] : checks) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (st.st_uid != 0) return ProgramFolderWarningText(what, userName(st.st_uid), fix);
    if ((st.st_mode & S_IWOTH) != 0) return ProgramFolderWarningText(what, "every user", fix);
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0)
      return ProgramFolderWarningText(what, "the group " + std::to_string(st.st_gid), fix);
  }
  return std::nullopt;
}

}  // namespace lc::platform
