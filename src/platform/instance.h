#pragma once
// Single-instance guards: one routing process per machine (run mode or desktop application) and
// one desktop application per machine.
//
// A guard is a name that one process holds for its whole life and others can ask about. Windows:
// named mutexes in the Global\ namespace, seen by every session. Linux: Unix sockets bound to
// names in the abstract namespace, which the kernel releases when the holder dies, so a crashed
// process never leaves a stale guard; each network namespace has its own.

#include <string_view>

namespace lc::platform {

// The routing instance's guard and the desktop application's.
inline constexpr std::string_view InstanceGuard = "Lanecaster";
inline constexpr std::string_view AppGuard = "Lanecaster-app";

// Takes the guard for the rest of the process's life. False when another process (or an earlier
// call) already holds it, including one this process may not open; any other failure counts as
// success, so that a broken guard never keeps the program from running.
[[nodiscard]] bool HoldGuard(std::string_view name);
// Whether some process holds the guard. A guard this process may not look at (another user's,
// held with administrator rights) counts as held.
[[nodiscard]] bool GuardHeld(std::string_view name);

// True when this process now holds the routing guard.
[[nodiscard]] inline bool SingleInstance() { return HoldGuard(InstanceGuard); }
// Whether some process holds the routing guard.
[[nodiscard]] inline bool InstanceRunning() { return GuardHeld(InstanceGuard); }
// Whether a desktop application is running.
[[nodiscard]] inline bool AppRunning() { return GuardHeld(AppGuard); }
// Marks this process as the desktop application for the rest of its life.
inline void MarkAppRunning() { (void)HoldGuard(AppGuard); }

}  // namespace lc::platform
