// Runs the network configuration steps of routing on their own, for the end-to-end tests (inside a
// namespace lab) and the Wine tests; it opens no packet path.
//
//   lc_netcfg_tool configure <mtu>   picks the adapter's network, configures it and exits without
//                                    undoing anything, as a crashed run would
//   lc_netcfg_tool delroutes <index> removes the routes and puts the settings back
//   lc_netcfg_tool cleanup           undoes what a crashed run left
//   lc_netcfg_tool open              opens the virtual adapter and closes it again

#include <cstdio>
#include <string>
#include <string_view>

#include "tun/device.h"
#include "tun/netcfg.h"

namespace lc::tun {
int OpenForTest();
}

int main(int argc, char** argv) {
  using namespace lc::tun;
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "configure" && argc == 3) {
    std::vector<Prefix> used = usedNets(AdapterName);
    Prefix p = pickNet(used);
    std::printf("prefix %s\n", PrefixText(p).c_str());
    std::fflush(stdout);
    Configured c = configure(AdapterName, std::stoi(argv[2]), p);
    std::printf("index %d\n", c.index);
    if (c.err) {
      std::fprintf(stderr, "error: %s\n", c.err.message.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "delroutes" && argc == 3) {
    delRoutes(std::stoi(argv[2]));
    return 0;
  }
  if (cmd == "cleanup" && argc == 2) {
    CleanupStale();
    return 0;
  }
  if (cmd == "open" && argc == 2) return OpenForTest();
  std::fprintf(stderr, "usage: lc_netcfg_tool configure <mtu> | delroutes <index> | cleanup | open\n");
  return 2;
}
