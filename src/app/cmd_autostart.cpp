#include "app/commands.h"

namespace lc::app {

int cmdAutostart(std::string_view, std::span<const std::string> args, const Io& io) {
  // The word is matched exactly: "ON" is a mistake.
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off" && args[0] != "status")) {
    io.err("usage: lanecaster autostart on|off|status\n");
    return 2;
  }
  // The autostart operation itself is not in this build yet.
  return usageError(io);
}

}  // namespace lc::app
