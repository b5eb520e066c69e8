// Writes the routing-on tray icon, the same bytes as the program's `_icon` command, to the file
// named by its one argument: lanecaster_icon <file.ico>.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "brand/ico.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lanecaster_icon <file.ico>\n");
    return 2;
  }
  lc::Result<std::string> ico = lc::brand::TrayICO(true);
  if (!ico) {
    std::fprintf(stderr, "error: %s\n", ico.error().message.c_str());
    return 1;
  }
  // Written beside the target and renamed over it, so a failed run leaves no torn icon for the
  // next build step to pick up.
  std::string target = argv[1], tmp = target + ".tmp";
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(ico->data(), static_cast<std::streamsize>(ico->size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "error: write %s failed\n", tmp.c_str());
      std::filesystem::remove(tmp, ec);
      return 1;
    }
  }
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::fprintf(stderr, "error: rename %s: %s\n", tmp.c_str(), ec.message().c_str());
    std::filesystem::remove(tmp, ec);
    return 1;
  }
  return 0;
}
