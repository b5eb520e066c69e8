#include <string>
#include <vector>

#include "app/commands.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  lc::platform::InitStdio();
  std::vector<std::string> args = lc::platform::CommandLineArgs(argc, argv);
  return lc::app::Main(args);
}
