#include "gui/files.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "gui/editor.h"

namespace lc::gui {

namespace {

// The user's Downloads folder: XDG_DOWNLOAD_DIR when it is an absolute path, else ~/Downloads.
std::filesystem::path downloads() {
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && d[0] == '/') return PathFromUtf8(d);
  const char* home = std::getenv("HOME");
  return PathFromUtf8(home && home[0] == '/' ? home : "/tmp") / "Downloads";
}

}  // namespace

bool HasFileDialogs() { return false; }

Result<std::string> PickProgram() { return std::string(); }

Result<std::string> ResolveShortcut(const std::string&) {
  return Fail(MakeError("shortcuts can only be opened on Windows"));
}

Result<std::string> SaveFile(std::string_view proposed, std::string_view) {
  const std::filesystem::path dir = downloads();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errorf("create {}: {}", PathToUtf8(dir), ec.message()));
  // Only the proposed name's last element, so that it cannot lead out of the folder.
  const std::filesystem::path name = PathFromUtf8(proposed).filename();
  std::filesystem::path path = dir / name;
  for (int n = 2; std::filesystem::exists(path, ec) && n < 1000; ++n) {
    path = dir / PathFromUtf8(fmt::format("{} ({}){}", PathToUtf8(name.stem()), n, PathToUtf8(name.extension())));
  }
  return PathToUtf8(path);
}

}  // namespace lc::gui
