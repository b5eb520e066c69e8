#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/os_error.h"

namespace lc::platform {

std::vector<std::string> CommandLineArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void InitStdio() {}

bool HasConsole() { return ::isatty(0) == 1 || ::isatty(1) == 1 || ::isatty(2) == 1; }

void ShowError(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool NeedsErrorBox() { return false; }

void AttachParentConsole() {}

Result<std::FILE*> CreateOutputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(LastOsError("open " + path));
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    Error e = LastOsError("open " + path);
    ::close(fd);
    return Fail(e);
  }
  return f;
}

void RedirectStd(std::FILE* file) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fd = ::fileno(file);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
}

bool OpenOwnConsole() { return false; }

void HoldConsole(std::string_view) {}

}  // namespace lc::platform
