#include "base/folders.h"

#include "base/file.h"

namespace lc {

namespace {

std::string join(const std::string& dir, const char* name) { return PathToUtf8(PathFromUtf8(dir) / name); }

}  // namespace

std::string Dir() {
  std::string env = Getenv("LANECASTER_DIR");
  if (!env.empty()) return env;
  std::string config = UserConfigDir();
  if (!config.empty()) return join(config, "lanecaster");
  return join(TempDir(), "lanecaster");
}

std::string DefaultDir() {
  std::string cache = UserCacheDir();
  if (!cache.empty()) return join(cache, "lanecaster");
  return join(TempDir(), "lanecaster");
}

}  // namespace lc
