#include "platform/autostart.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/folders.h"
#include "platform/elevation.h"
#include "platform/executable.h"
#include "platform/run.h"

namespace lc::platform {

namespace {

Error schtasks(std::vector<std::string> args) { return Run("schtasks", args); }

}  // namespace

bool AutostartEnabled() { return !schtasks({"/Query", "/TN", std::string(TaskName)}); }

// The task runs with the highest privileges the user has; registering such a task needs them.
bool AutostartNeedsElevation() { return !IsElevated(); }

Error SetAutostart(bool on) {
  if (!on) {
    if (!AutostartEnabled()) return Error{};
    return schtasks({"/Delete", "/F", "/TN", std::string(TaskName)});
  }
  std::string user = TaskUser(Getenv("USERDOMAIN"), Getenv("USERNAME"));
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  std::filesystem::path file = PathFromUtf8(TempDir()) / "lanecaster-task.xml";
  if (Error e = WriteFileReplace(file, Utf16File(TaskXML(user, *exe)))) return e;
  // /F: a task that is there already is replaced.
  Error e = schtasks({"/Create", "/F", "/TN", std::string(TaskName), "/XML", PathToUtf8(file)});
  DeleteFileW(file.wstring().c_str());
  return e;
}

}  // namespace lc::platform
