#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/folders.h"
#include "base/os_error.h"
#include "platform/executable.h"

namespace lc::platform {

namespace {

Result<std::filesystem::path> entryPath() {
  std::string config = UserConfigDir();
  if (config.empty()) return Fail(MakeError("autostart: no configuration folder (HOME is not set)"));
  return PathFromUtf8(config) / "autostart" / "lanecaster.desktop";
}

}  // namespace

bool AutostartEnabled() {
  Result<std::filesystem::path> p = entryPath();
  struct stat st {};
  return p && ::stat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entry is the user's own file: no administrator rights, and an elevated copy would write
// root's autostart folder instead of the user's.
bool AutostartNeedsElevation() { return false; }

Error SetAutostart(bool on) {
  Result<std::filesystem::path> p = entryPath();
  if (!p) return p.error();
  if (!on) {
    if (::unlink(p->c_str()) != 0 && errno != ENOENT) return LastOsError("remove " + PathToUtf8(*p));
    return Error{};
  }
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  if (Error e = MakeDirs(p->parent_path(), 0755)) return e;
  return WriteFileAtomic(*p, DesktopEntry(*exe), 0644);
}

}  // namespace lc::platform
