#include "app/commands.h"

#include <cstdio>

#include "platform/console.h"
#include "platform/elevation.h"
#include "update/update.h"

namespace lc::app {

namespace {

constexpr Command kCommands[] = {
    {"app", cmdApp, "app", "the Lanecaster app: tray icon, window and routing in one program (Windows; the default)"},
    {"tray", cmdApp, "tray", "the same on Windows; on other systems the tray icon on its own"},
    {"run", cmdRun, "run", "system-wide ON in a console window (asks for admin/root); Ctrl+C or \"off\" turns it OFF"},
    {"on", cmdControl, "on|off", "start/stop routing in the running app (off also works for run)"},
    {"off", cmdControl, "", ""},
    {"quit", cmdControl, "quit", "stop routing and quit the running app"},
    {"status", cmdStatus, "status", "show whether it is on, and per-adapter load"},
    {"socks", cmdSocks, "socks", "plain SOCKS5 proxy on 127.0.0.1:1080 (no admin, per-app)"},
    {"list", cmdList, "list", "show detected adapters"},
    {"limit", cmdLimit, "limit [<adapter> <down Mbit/s> [<up Mbit/s>]|off]",
     "a speed limit for a whole adapter: one\n"
     "                            number caps both ways; no arguments lists them"},
    {"autostart", cmdAutostart, "autostart on|off|status", "start the tray at sign-in (Windows: no UAC prompt)"},
    {"stats", cmdStats, "stats on|off|status",
     "send anonymous usage statistics, or not (nothing is sent until you agree)"},
    {"cleanup", cmdCleanup, "cleanup", "remove leftover routes after a crash (admin/root)"},
    {"install", cmdInstall, "install",
     "sudo: macOS lets the tray start without a password; Linux installs the systemd service (uninstall removes "
     "it)"},
    {"uninstall", cmdInstall, "", ""},
    {"version", cmdVersion, "version", ""},
    {"_icon", cmdIcon, "", ""},
};

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::span<const Command> Commands() { return kCommands; }

Io StandardIo() {
  return Io{
      [](std::string_view text) { write(stdout, text); },
      [](std::string_view text) { write(stderr, text); },
      [](std::string_view text) {
        if (platform::NeedsErrorBox()) platform::ShowError(text);
      },
  };
}

std::string UsageText() {
  // Synopses shorter than the column start their help text at it; longer ones keep three spaces.
  constexpr size_t kColumn = 11;
  std::string out = "Lanecaster: choose which network adapter each app uses.\n\n";
  for (const Command& c : kCommands) {
    if (c.synopsis.empty()) continue;
    out += "  lanecaster ";
    out += c.synopsis;
    if (!c.help.empty()) {
      out += c.synopsis.size() < kColumn ? std::string(kColumn - c.synopsis.size(), ' ') : std::string(3, ' ');
      out += c.help;
    }
    out += "\n";
  }
  out += "\nFlags for run/socks: -include \"WiFi,Ethernet 3\"  -weight \"Name=3\"  -auto-weight=false  -stats 5s\n";
  return out;
}

int usageError(const Io& io) {
  io.err(UsageText());
  return 2;
}

int die(const Io& io, const Error& e) {
  io.err("error: " + e.message + "\n");
  if (io.alert) io.alert(e.message);
  return 1;
}

int Dispatch(std::span<const std::string> args, const Io& io) {
  std::string_view word = args.empty() ? kDefaultCommand : std::string_view(args[0]);
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  for (const Command& c : kCommands) {
    if (c.name == word && c.run != nullptr) return c.run(word, rest, io);
  }
  return usageError(io);
}

int Main(std::span<const std::string> argv) {
  std::span<const std::string> args = argv.empty() ? argv : argv.subspan(1);
  std::string_view word = args.empty() ? kDefaultCommand : std::string_view(args[0]);
  bool ownConsole = false;
  // The desktop application shows its output in its window and log, never in a terminal.
  if (word != "app" && word != "tray") {
    platform::AttachParentConsole();
    // The elevated copy these commands start of themselves has nowhere to write when its starter
    // has ended or has no console: it gets a console window of its own, where run also takes
    // Ctrl+C.
    if (NeedsOwnConsole(word) && platform::IsElevated()) ownConsole = platform::OpenOwnConsole();
  }
  Io io = StandardIo();
  // A build with a broken update key could never trust an update: it does not start at all.
  int status = 0;
  if (Error e = update::CheckBuiltInKey()) {
    status = die(io, e);
  } else {
    status = Dispatch(args, io);
  }
  // A console of our own closes with the process: what a short command printed, or why run could
  // not start, stays until it has been read.
  if (ownConsole && (word != "run" || status != 0)) platform::HoldConsole("Press Enter to close this window.\n");
  return status;
}

bool NeedsOwnConsole(std::string_view word) { return word == "run" || word == "cleanup" || word == "autostart"; }

}  // namespace lc::app
