#include <string>
#include <vector>

#include "app/commands.h"
#include "platform/console.h"
#include "platform/fdlimit.h"

int main(int argc, char** argv) {
  lc::platform::InitStdio();
  // Every captured or relayed connection holds descriptors: the most the system allows.
  (void)lc::platform::RaiseFileLimit();
  std::vector<std::string> args = lc::platform::CommandLineArgs(argc, argv);
  return lc::app::Main(args);
}
