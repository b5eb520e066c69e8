#include <cstdio>

namespace lc::tun {

// The Linux tests create the interface themselves (ip tuntap), so that it outlives this tool.
int OpenForTest() {
  std::fprintf(stderr, "error: open is for the Windows tests\n");
  return 2;
}

}  // namespace lc::tun
