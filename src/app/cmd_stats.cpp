#include "app/commands.h"

#include "telemetry/telemetry.h"

namespace lc::app {

namespace {

std::string statusLine(const telemetry::State& state) {
  if (state.Enabled())
    return "usage statistics are ON: an anonymous report goes out about once a day "
           "(see \"Usage statistics\" in the terms of use).\n";
  if (state.Asked()) return "usage statistics are OFF: nothing is sent.\n";
  return "usage statistics: not asked yet. Nothing is sent until you agree.\n";
}

}  // namespace

Error statsCommand(const std::string& path, std::span<const std::string> args,
                   const std::function<void(std::string_view)>& out) {
  std::shared_ptr<telemetry::State> state = telemetry::State::Open(path);
  // off-if-new is the installer's: it records "no" unless the user already chose.
  std::string_view word = args.size() == 1 ? std::string_view(args[0]) : std::string_view();
  if (word == "on") {
    if (Error e = state->Set(true)) return e;
  } else if (word == "off" || (word == "off-if-new" && !state->Asked())) {
    if (Error e = state->Set(false)) return e;
  } else if (word != "status" && word != "off-if-new") {
    return MakeError("usage: lanecaster stats on|off|status");
  }
  out(statusLine(*state));
  return Error{};
}

int cmdStats(std::string_view, std::span<const std::string> args, const Io& io) {
  if (Error e = statsCommand(telemetry::DefaultPath(), args, io.out)) return die(io, e);
  return 0;
}

}  // namespace lc::app
