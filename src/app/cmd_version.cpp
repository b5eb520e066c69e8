#include "app/commands.h"

namespace lc::app {

int cmdVersion(std::string_view, std::span<const std::string>, const Io& io) {
  io.out("Lanecaster " + std::string(kVersion) + "\n");
  return 0;
}

}  // namespace lc::app
