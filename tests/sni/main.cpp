// lc_sni_watcher: a StatusNotifierWatcher on the session bus of the environment, standing for a
// desktop panel in the end-to-end tests. Prints "ready" once it owns the watcher's name, then one
// line per item that registers or goes ("registered :1.5/StatusNotifierItem"), until it is
// stopped. --no-host: no panel is registered (IsStatusNotifierHostRegistered is false).

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "sni/watcher.h"

int main(int argc, char** argv) {
  bool host = !(argc > 1 && std::string_view(argv[1]) == "--no-host");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the watcher's thread starts, which inherits it
  auto print = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  auto w = lc::test::Watcher::Start(host, print);
  if (!w) {
    std::fprintf(stderr, "lc_sni_watcher: %s\n", w.error().message.c_str());
    return 1;
  }
  print("ready");
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
