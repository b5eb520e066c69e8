// lanecaster status: whether routing is on, from a fresh status file; the running process is
// never contacted.

#include <fmt/format.h>

#include "app/control.h"
#include "app/flags.h"
#include "base/folders.h"
#include "base/value_text.h"
#include "links/stats.h"
#include "state/status.h"

namespace lc::app {

int runStatus(std::span<const std::string> args, const Io& io, const ControlDeps& deps) {
  FlagSet fs("status");
  std::string stateDir;
  fs.String(&stateDir, "state-dir", DefaultDir(), "state directory");
  if (auto exit = fs.Parse(args)) {
    io.err(exit->message);
    return exit->status;
  }
  Time now = deps.now ? deps.now() : SystemNow();
  std::optional<state::Status> s = state::Read(stateDir, now);
  if (!s) {
    io.out("Lanecaster is OFF.\n");
    return 0;
  }
  auto up = std::chrono::duration_cast<std::chrono::seconds>(now - s->Since);
  io.out(fmt::format("Lanecaster is ON ({}, pid {}, up {})\nIPv6: {}\n{}", s->Mode, s->PID, FormatDuration(up), s->V6,
                     links::formatNICs(s->NICs)));
  return 0;
}

int cmdStatus(std::string_view, std::span<const std::string> args, const Io& io) { return runStatus(args, io, {}); }

}  // namespace lc::app
