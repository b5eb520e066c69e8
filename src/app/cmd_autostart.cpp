#include "app/commands.h"
#include "platform/autostart.h"

namespace lc::app {

int cmdAutostart(std::string_view, std::span<const std::string> args, const Io& io) {
  // The word is matched exactly: "ON" is a mistake.
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off" && args[0] != "status")) {
    io.err("usage: lanecaster autostart on|off|status\n");
    return 2;
  }
  // Without the rights the elevated copy does the work; its exit status is this command's.
  Result<int> status = platform::Autostart(args[0], io.out);
  if (!status) return die(io, status.error());
  return *status;
}

}  // namespace lc::app
