// lanecaster on|off|quit: asks the running instance to switch routing on or off, or to quit, by
// dropping a marker in the state folder, then watches for the effect.

#include <thread>

#include "app/control.h"
#include "app/flags.h"
#include "base/folders.h"
#include "base/value_text.h"
#include "platform/instance.h"
#include "state/status.h"

namespace lc::app {

int runControl(std::string_view word, std::span<const std::string> args, const Io& io, const ControlDeps& deps) {
  FlagSet fs{std::string(word)};
  std::string stateDir;
  fs.String(&stateDir, "state-dir", DefaultDir(), "state directory");
  if (auto exit = fs.Parse(args)) {
    io.err(exit->message);
    return exit->status;
  }
  std::function<bool()> running = deps.instanceRunning;
  if (!running) running = platform::InstanceRunning;
  std::function<void(Duration)> sleep = deps.sleep;
  if (!sleep) sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  NowFunc now = deps.now;
  if (!now) now = SystemNow;

  if (!running()) {
    if (word == "on") return die(io, MakeError("Lanecaster is not running; start it with `lanecaster tray`"));
    io.out("Lanecaster is not running (already off).\n");
    return 0;
  }
  if (Error e = state::SendMarker(stateDir, word)) return die(io, e);
  for (int i = 0; i < ControlPolls; i++) {
    sleep(ControlPoll);
    if (word == "quit") {
      // Only the instance being gone counts: the status file goes before the process does.
      if (!running()) {
        io.out("Lanecaster has quit.\n");
        return 0;
      }
      continue;
    }
    bool on = state::Read(stateDir, now()).has_value();
    if (word == "on" && on) {
      io.out("Lanecaster is ON.\n");
      return 0;
    }
    if (word == "off" && !on) {
      io.out("Lanecaster is OFF.\n");
      return 0;
    }
  }
  return die(io, Errorf("sent {} but it did not take effect (does this instance support it? run: lanecaster tray)",
                        Quote(word)));
}

int cmdControl(std::string_view word, std::span<const std::string> args, const Io& io) {
  return runControl(word, args, io, {});
}

}  // namespace lc::app
