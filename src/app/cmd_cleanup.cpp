#include "app/commands.h"
#include "platform/elevation.h"
#include "tun/netcfg.h"

namespace lc::app {

// Undoes what a routing run that crashed left behind: routes through a leftover adapter and the
// adapter settings it changed. Without administrator rights it starts itself again with them and
// waits for that copy, whose exit status is this command's; the copy prints "done." in this
// console, or in a window of its own when it cannot reach this one.
int cmdCleanup(std::string_view, std::span<const std::string>, const Io& io) {
  if (!platform::IsElevated()) {
    const std::string again[] = {"cleanup"};
    Result<int> status = platform::RunElevated(again);
    if (!status) return die(io, status.error());
    return *status;
  }
  tun::CleanupStale();
  io.out("done.\n");
  return 0;
}

}  // namespace lc::app
