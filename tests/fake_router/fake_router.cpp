// A stand-in for a routing process, for the tests of the control commands: it holds the instance
// guard, clears leftover markers, publishes status files while "routing" and reacts to markers the
// way the desktop application does. It routes nothing and touches no network setting.
//
//   lc_fake_router -state-dir DIR [-guard NAME] [-routing] [-deaf] [-since RFC3339] [-linger MS]
//   lc_fake_router -take NAME -state-dir DIR -go FILE   takes one marker once FILE exists:
//                                                       exit 0 when it got it, 1 when not
//   lc_fake_router -say TEXT -exit N                    prints TEXT and "err" on standard error
//
// With -deaf it never takes a marker; with -linger it keeps the guard that long after "quit"
// (the status file already gone). It ends on its own after a minute in any case.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "platform/console.h"
#include "platform/executable.h"
#include "platform/instance.h"
#include "state/status.h"

using namespace std::chrono_literals;

namespace {

struct Options {
  std::string stateDir, guard{lc::platform::InstanceGuard}, take, go, say, since;
  bool routing = false, deaf = false;
  int linger = 0, exitCode = 0;
};

lc::state::Status status(lc::Time since) {
  // Built in one go: member-wise string assignments here trip GCC 12's -Wrestrict at -O3.
  lc::links::SlotStats wifi{.Name = "Wi-Fi",
                            .Kind = "internet",
                            .Conn = "wifi",
                            .IP = "192.0.2.10",
                            .State = "up",
                            .State6 = "-",
                            .Weight = 1,
                            .Present = true,
                            .Active = 2,
                            .Total = 7};
  return lc::state::Status{.PID = lc::platform::ProcessID(),
                           .Mode = "system-wide",
                           .V6 = "off",
                           .Since = since,
                           .Updated = lc::SystemNow(),
                           .NICs = {wifi}};
}

int serve(const Options& o) {
  if (!lc::platform::HoldGuard(o.guard)) {
    std::fprintf(stderr, "fake router: the guard is held already\n");
    return 3;
  }
  lc::state::ClearMarkers(o.stateDir);
  lc::Time since = lc::SystemNow();
  if (!o.since.empty()) {
    auto t = lc::ParseRFC3339(o.since);
    if (!t) return 2;
    since = *t;
  }
  (void)lc::WriteFileAtomic(lc::PathFromUtf8(o.stateDir) / "fake-ready", "");
  bool routing = o.routing;
  auto end = lc::SteadyNow() + 60s;
  while (lc::SteadyNow() < end) {
    if (!o.deaf) {
      if (lc::state::TakeMarker(o.stateDir, lc::state::MarkerQuit)) {
        lc::state::Clear(o.stateDir);
        std::this_thread::sleep_for(std::chrono::milliseconds(o.linger));
        return 0;
      }
      (void)lc::state::TakeMarker(o.stateDir, lc::state::MarkerOpen);
      if (lc::state::TakeMarker(o.stateDir, lc::state::MarkerOn)) routing = true;
      if (lc::state::TakeMarker(o.stateDir, lc::state::MarkerOff)) {
        routing = false;
        lc::state::Clear(o.stateDir);
      }
    }
    if (routing) lc::state::Write(o.stateDir, status(since));
    std::this_thread::sleep_for(50ms);
  }
  return 4;
}

int race(const Options& o) {
  // Every racer waits for the same signal, so that their deletions meet.
  std::filesystem::path go = lc::PathFromUtf8(o.go);
  auto end = lc::SteadyNow() + 30s;
  std::error_code ec;
  while (!std::filesystem::exists(go, ec)) {
    if (lc::SteadyNow() > end) return 4;
    std::this_thread::yield();
  }
  return lc::state::TakeMarker(o.stateDir, o.take) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  lc::platform::InitStdio();
  std::vector<std::string> args = lc::platform::CommandLineArgs(argc, argv);
  Options o;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "fake router: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return args[++i];
    };
    if (a == "-state-dir")
      o.stateDir = next();
    else if (a == "-guard")
      o.guard = next();
    else if (a == "-routing")
      o.routing = true;
    else if (a == "-deaf")
      o.deaf = true;
    else if (a == "-since")
      o.since = next();
    else if (a == "-linger")
      o.linger = std::atoi(next().c_str());
    else if (a == "-take")
      o.take = next();
    else if (a == "-go")
      o.go = next();
    else if (a == "-say")
      o.say = next();
    else if (a == "-exit")
      o.exitCode = std::atoi(next().c_str());
    else {
      std::fprintf(stderr, "fake router: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!o.say.empty()) {
    std::fputs(o.say.c_str(), stdout);
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    return o.exitCode;
  }
  if (!o.take.empty()) return race(o);
  return serve(o);
}
