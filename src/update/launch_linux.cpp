#include "update/update.h"

namespace lc::update {

// Linux installs come from the system's packages or the vendor's archive, not from an installer
// this program could start: the updater only tells about new versions here.
Error launchInstaller(const std::string& path) {
  return Errorf("there is no installer to start on Linux ({}); get the new version from {}", path, WebAddress());
}

}  // namespace lc::update
