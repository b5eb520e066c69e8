#include <cstdio>

#include "tun/device.h"

namespace lc::tun {

int OpenForTest() {
  auto dev = OpenDevice(9000);
  if (!dev) {
    std::fprintf(stderr, "error: %s\n", dev.error().message.c_str());
    return 1;
  }
  std::printf("opened %s\n", (*dev)->Name().c_str());
  (*dev)->Close();
  return 0;
}

}  // namespace lc::tun
