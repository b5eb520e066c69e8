#include "platform/elevation.h"

#include <unistd.h>

#include <cerrno>

#include "base/folders.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/executable.h"

namespace lc::platform {

namespace {

// Whether an executable of this name is on PATH.
bool onPath(std::string_view name) {
  for (std::string_view dir : Split(Getenv("PATH"), ':')) {
    if (dir.empty()) continue;
    std::string full = std::string(dir) + "/" + std::string(name);
    if (::access(full.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

bool IsElevated() { return ::geteuid() == 0; }

Error RelaunchElevated(std::span<const std::string> args, bool /*hidden*/) {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  // sudo asks on the terminal the user typed the command in; pkexec asks through the desktop's
  // authentication agent, which also serves a program started without a terminal.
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

}  // namespace lc::platform
