#include "app/commands.h"
#include "platform/elevation.h"
#include "tun/netcfg.h"

namespace lc::app {

// Undoes what a routing run that crashed left behind: routes through a leftover adapter and the
// adapter settings it changed. Without administrator rights it starts itself again with them, in
// a visible window so that the user sees "done.".
int cmdCleanup(std::string_view, std::span<const std::string>, const Io& io) {
  if (!platform::IsElevated()) {
    const std::string again[] = {"cleanup"};
    if (Error e = platform::RelaunchElevated(again, false)) return die(io, e);
    return 0;
  }
  tun::CleanupStale();
  io.out("done.\n");
  return 0;
}

}  // namespace lc::app
