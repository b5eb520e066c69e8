#pragma once
// Single-instance guards: one routing process per machine (run mode or desktop application) and
// one desktop application per machine.
//
// A guard is a name that one process holds for its whole life and others can ask about. Windows:
// named mutexes in the Global\ namespace, seen by every session. Linux: a lock on a file that only
// the holder's user can open: /run/lanecaster/<name>.lock for root (the routing modes), the user's
// runtime folder for anyone else; the kernel releases the lock when the holder dies, so a crashed
// process never leaves a stale guard, and no other user can take a guard first.

#include <string>
#include <string_view>

namespace lc::platform {

// The routing instance's guard and the desktop application's.
inline constexpr std::string_view InstanceGuard = "Lanecaster";
inline constexpr std::string_view AppGuard = "Lanecaster-app";

// Takes the guard for the rest of the process's life. False when another process (or an earlier
// call) already holds it, including one this process may not open; any other failure counts as
// success, so that a broken guard never keeps the program from running.
[[nodiscard]] bool HoldGuard(std::string_view name);
// Whether some process holds the guard: root's or this user's. A guard this process may not look
// at (another user's, held with administrator rights) counts as held.
[[nodiscard]] bool GuardHeld(std::string_view name);
// Who holds the guard, for a message: "process 1234 (lanecaster, user root) holds
// /run/lanecaster/Lanecaster.lock"; empty when that cannot be told.
[[nodiscard]] std::string GuardHolder(std::string_view name);

// True when this process now holds the routing guard.
[[nodiscard]] inline bool SingleInstance() { return HoldGuard(InstanceGuard); }
// Whether some process holds the routing guard.
[[nodiscard]] inline bool InstanceRunning() { return GuardHeld(InstanceGuard); }
// Whether a desktop application is running.
[[nodiscard]] inline bool AppRunning() { return GuardHeld(AppGuard); }
// Marks this process as the desktop application for the rest of its life.
inline void MarkAppRunning() { (void)HoldGuard(AppGuard); }

}  // namespace lc::platform
