#include "app/commands.h"

#include "base/file.h"
#include "brand/ico.h"

namespace lc::app {

// Writes the routing-on tray icon to a file: `_icon <path>`. A hidden command for build scripts,
// so a wrong call only says so by its exit status.
int cmdIcon(std::string_view, std::span<const std::string> args, const Io& io) {
  if (args.size() != 1) return 2;
  Result<std::string> ico = brand::TrayICO(true);
  if (!ico) return die(io, ico.error());
  if (Error e = WriteFileAtomic(PathFromUtf8(args[0]), *ico, 0644)) return die(io, e);
  return 0;
}

}  // namespace lc::app
