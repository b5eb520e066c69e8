#include "platform/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace lc::platform {

Error Run(std::string_view program, std::span<const std::string> args) {
  Captured c = RunCapture(program, args, true);
  if (c.err) return RunError(program, args, c.err, c.output);
  return Error{};
}

Captured RunCapture(std::string_view program, std::span<const std::string> args, bool withStderr) {
  std::string prog(program);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", LastOsError("pipe")};
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  if (withStderr) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process reaches the tool: sockets of routed connections are not all
  // close-on-exec, and a tool holding one would keep it (and its port) open while it runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> words{prog};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {"", OsError("exec " + prog, rc)};
  writeEnd.reset();

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {output, LastOsError("wait")};
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {output, Error{}};
    return {output, MakeError("exit status " + std::to_string(WEXITSTATUS(status)))};
  }
  std::string why = ::strsignal(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return {output, MakeError("signal: " + why)};
}

// Tools write UTF-8 in the locales the program runs in; their bytes are kept as they are.
std::string ToolText(std::string_view raw) { return std::string(raw); }

}  // namespace lc::platform
