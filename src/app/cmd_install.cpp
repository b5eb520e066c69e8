#include "app/commands.h"

namespace lc::app {

// Windows needs no installation step of its own; the words exist for the other systems' builds.
int cmdInstall(std::string_view, std::span<const std::string>, const Io& io) {
  return die(io, MakeError("install is only needed on macOS"));
}

}  // namespace lc::app
