#pragma once
// Administrator rights: whether the process has them, and starting the program again with them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lc::platform {

// Windows: the process token is elevated. Linux: the effective user is root.
[[nodiscard]] bool IsElevated();

// Starts this executable again with administrator rights and the given arguments. Windows: through
// the "runas" verb, which shows the elevation prompt; the new process runs on its own, in a hidden
// window when hidden is set, and this call returns once it has started. Linux: this process is
// replaced by "sudo -- <exe> <args>" when standard input is a terminal and sudo is there, else by
// "pkexec <exe> <args>" (the desktop's password prompt); the call returns only when that cannot be
// started, and hidden means nothing (there is no window). A declined prompt is an error.
[[nodiscard]] Error RelaunchElevated(std::span<const std::string> args, bool hidden);

// Starts this executable again with administrator rights and the given arguments, in a window of
// its own, waits for it to end and returns its exit status. Windows: the "runas" verb, as
// RelaunchElevated; Linux: as RelaunchElevated, whose process takes this one's place (the exit
// status is then the elevated copy's own). A declined prompt is an error.
[[nodiscard]] Result<int> RunElevated(std::span<const std::string> args);

// RelaunchElevated for the desktop application, its failure worded for the user:
// "could not start elevated (UAC declined?): <cause>".
[[nodiscard]] Error RelaunchTray(std::span<const std::string> args, bool hidden);

// A warning when this program's folder, its executable or the wintun.dll beside it can be changed
// without administrator rights: whatever is put there runs with them once the program is started
// elevated or at sign-in. RelaunchElevated, RunElevated and turning autostart on print it to the log
// first; nothing when only administrators can change them.
[[nodiscard]] std::optional<std::string> ProgramFolderWarning();
// Its text: what can be changed, who may change it, and how to mend it (a sentence).
[[nodiscard]] std::string ProgramFolderWarningText(std::string_view what, std::string_view who, std::string_view fix);

// One argument quoted by the rules that the Windows command-line splitter undoes: as it is when it
// is not empty and has no space, tab, line break or double quote; otherwise in double quotes, each
// double quote preceded by a backslash and the backslashes before it (or before the closing quote)
// doubled.
[[nodiscard]] std::string QuoteWindowsArg(std::string_view arg);
// The arguments, each quoted, joined with single spaces.
[[nodiscard]] std::string JoinWindowsArgs(std::span<const std::string> args);
// What follows the program's own name in a Windows command line, as it stands (from the space or
// tab after the name): the name ends at the next double quote when it starts with one, else at the
// first space or tab, as the system's splitter reads it.
[[nodiscard]] std::u16string_view CommandTail(std::u16string_view commandLine);

// The Linux command line that runs exe with administrator rights: sudo (when the user is on a
// terminal) or pkexec, then exe and args.
[[nodiscard]] std::vector<std::string> ElevationCommand(std::string_view exe, std::span<const std::string> args,
                                                        bool useSudo);

}  // namespace lc::platform
