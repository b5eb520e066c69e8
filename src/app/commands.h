#pragma once
// The entry point's dispatcher. The first command-line word picks a command from one table of
// name, handler and usage line; the same table gives the usage text. Every handler lives in its
// own file and returns the process's exit status.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::app {

inline constexpr std::string_view kVersion = LC_VERSION;
// The command of a command line without words.
inline constexpr std::string_view kDefaultCommand = "app";

// Where a command writes.
struct Io {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  // Shows an error to a user who may not see standard error; may be empty.
  std::function<void(std::string_view)> alert;
};

// The process's standard streams; the alert is the platform's error box where it needs one.
[[nodiscard]] Io StandardIo();

// A command: the command word and the words after it.
using Handler = int (*)(std::string_view word, std::span<const std::string> args, const Io& io);

struct Command {
  std::string_view name;
  Handler run;                // null: not available in this build, answered with the usage text
  std::string_view synopsis;  // follows "lanecaster " in the usage text; empty: no line of its own
  std::string_view help;
};

// The commands, in the order of the usage text.
[[nodiscard]] std::span<const Command> Commands();

// The usage text, every line ending in a line break.
[[nodiscard]] std::string UsageText();

// The usage text on standard error; returns the exit status 2.
int usageError(const Io& io);

// The error exit: "error: <message>" on standard error, the alert as well; returns the exit
// status 1 for the caller to end the process with.
int die(const Io& io, const Error& e);

// Runs the command the first word names (the default command when there is none) with the words
// after it; args excludes the program path.
[[nodiscard]] int Dispatch(std::span<const std::string> args, const Io& io);

// The entry point: the command-line words, program path first. Attaches to the parent's console
// first, except for the desktop application, which has its window; an elevated copy of a command
// that starts one (NeedsOwnConsole) that cannot attach gets a console of its own.
[[nodiscard]] int Main(std::span<const std::string> argv);
// The commands that start an elevated copy of themselves with a console.
[[nodiscard]] bool NeedsOwnConsole(std::string_view word);

// Handlers, one file each.
int cmdApp(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdSocks(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdRun(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdList(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdVersion(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdInstall(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdAutostart(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdControl(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdStatus(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdIcon(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdLimit(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdStats(std::string_view word, std::span<const std::string> args, const Io& io);
int cmdCleanup(std::string_view word, std::span<const std::string> args, const Io& io);

// The stats command on the statistics state at path, its status line to out.
[[nodiscard]] Error statsCommand(const std::string& path, std::span<const std::string> args,
                                 const std::function<void(std::string_view)>& out);

}  // namespace lc::app
