#include "base/folders.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/file.h"
#include "base/os_error.h"

namespace lc {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

namespace {

// $<xdg> when it is an absolute path, else $HOME/<fallback>, else empty.
std::string xdgDir(const char* xdg, const char* fallback) {
  std::string dir = Getenv(xdg);
  if (!dir.empty() && dir[0] == '/') return dir;
  std::string home = Getenv("HOME");
  if (home.empty()) return "";
  return home + "/" + fallback;
}

}  // namespace

std::string UserConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
std::string UserCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Error Prepare(const std::string& stateDir) {
  std::string ctl = PathToUtf8(PathFromUtf8(stateDir) / "ctl");
  if (Error e = MakeDirs(PathFromUtf8(ctl), 0755)) return e;
  if (::chmod(ctl.c_str(), 01777) != 0) return LastOsError("chmod " + ctl);
  return Error{};
}

}  // namespace lc
