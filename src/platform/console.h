#pragma once
// The process's standard streams and the console. The Windows program is built for the graphical
// subsystem and has no console of its own: a command started from a terminal attaches to the
// terminal's console, and an error of a program started without one is shown in a message box.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lc::platform {

// The command-line words as UTF-8, the program path first. Windows reads them from the UTF-16
// command line, since argv is in the ANSI code page there.
[[nodiscard]] std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Makes standard output and standard error pass bytes unchanged: a line break is "\n" on every
// system (Windows' C library would otherwise write "\r\n").
void InitStdio();

// Whether the process has a console window (Windows) or a terminal on a standard stream (Linux).
[[nodiscard]] bool HasConsole();

// Shows an error text where a user without a console sees it: a message box with the caption
// "Lanecaster" and the error icon on Windows, returning when it is closed; standard error on Linux.
void ShowError(std::string_view text);

// Whether an error printed on standard error may go unseen and must be shown with ShowError as
// well: on Windows when there is no console; never on Linux, where standard error is the place a
// program's errors are looked for (ShowError would only print them twice).
[[nodiscard]] bool NeedsErrorBox();

// Gives a command started from a terminal that terminal for its output: when the process has no
// console and its standard output or standard error is missing, attach to the parent's console and
// use it for the streams that are missing; a stream already redirected to a file or a pipe stays
// there. Output and error both redirected: nothing changes. Nothing to do on Linux, where the
// streams are inherited.
void AttachParentConsole();

// Gives a process that has no console after AttachParentConsole and nowhere to write (an elevated
// copy, whose starter may have ended or may have no console) a console window of its own for its
// missing standard streams, so that it can be read and take Ctrl+C; hidden when the process was
// started hidden. True when it made one. Nothing on Linux (false).
[[nodiscard]] bool OpenOwnConsole();

// Keeps a console that OpenOwnConsole made from closing with the process: prints the prompt and
// waits until Enter is pressed or standard input ends.
void HoldConsole(std::string_view prompt);

// Creates or truncates a file for writing (permissions 0644).
[[nodiscard]] Result<std::FILE*> CreateOutputFile(const std::string& path);

// Makes an open file the process's standard output and standard error, down to the OS handles, so
// that everything the process prints, a crash report included, lands in it.
void RedirectStd(std::FILE* file);

}  // namespace lc::platform
