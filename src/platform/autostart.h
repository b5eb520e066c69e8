#pragma once
// Starting the desktop application at sign-in.
//
// Windows: a Task Scheduler task named "Lanecaster" that runs "<exe> app -minimized" at the user's
// sign-in with the highest privileges the user has, at normal priority, so that no elevation
// prompt appears. Creating it needs administrator rights; the definition is handed to the Task
// Scheduler's COM interface as a string, never through a file. Linux: an XDG autostart entry,
// lanecaster.desktop in the user's autostart folder ($XDG_CONFIG_HOME/autostart); the user's own
// file, so no administrator rights are needed.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::platform {

inline constexpr std::string_view TaskName = "Lanecaster";

// Where Autostart prints its one line.
using Printer = std::function<void(std::string_view)>;

// The autostart command, given "on", "off" or "status" (the caller checked the word): reports
// the state, or changes it, printing one line, and gives the exit status (0). Without administrator
// rights where changing needs them, the program is started again elevated with "autostart <word>"
// to do the work, and the exit status is that copy's.
[[nodiscard]] Result<int> Autostart(std::string_view word, const Printer& out);
// Turns autostart on (replacing what was there) or off (nothing to do when it is off).
[[nodiscard]] Error SetAutostart(bool on);
// Whether autostart is on: the task or the entry exists.
[[nodiscard]] bool AutostartEnabled();
// Whether changing autostart needs administrator rights that this process lacks.
[[nodiscard]] bool AutostartNeedsElevation();

// What the autostart command works with; Autostart passes the system's, tests their own.
struct AutostartOps {
  std::function<bool()> enabled;
  std::function<Error(bool)> set;
  std::function<bool()> needsElevation;
  std::function<Result<int>()> relaunch;  // runs "autostart <word>" elevated; its exit status
};
[[nodiscard]] Result<int> RunAutostart(std::string_view word, const AutostartOps& ops, const Printer& out);

// ---- The task definition, portable so that its bytes are tested everywhere.

// The task's user: "<domain>\<name>", or the name alone when the domain is empty.
[[nodiscard]] std::string TaskUser(std::string_view domain, std::string_view name);
// & < > and " as entities; nothing else is changed.
[[nodiscard]] std::string EscapeXML(std::string_view text);
// The task definition as UTF-8 text: one element per line where the scheduler's own exports put
// them, lines ending in a line feed, none after </Task>.
[[nodiscard]] std::string TaskXML(std::string_view user, std::string_view exe);

// The XDG autostart entry that starts exe as the desktop application, minimized.
[[nodiscard]] std::string DesktopEntry(std::string_view exe);

}  // namespace lc::platform
