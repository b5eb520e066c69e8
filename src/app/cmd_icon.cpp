#include "app/commands.h"

namespace lc::app {

// Writes the routing-on tray icon to a file: `_icon <path>`.
int cmdIcon(std::string_view, std::span<const std::string> args, const Io& io) {
  if (args.size() != 1) return 2;
  // The icon drawing is not in this build yet.
  return usageError(io);
}

}  // namespace lc::app
