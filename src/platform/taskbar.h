#pragma once
// Waiting for the place where the tray icon goes, which may come up after the program at sign-in.

#include "base/clock.h"

namespace lc::platform {

// Waits until the taskbar's notification area is there, then one more second for it to settle,
// and returns true; false when limit passes first. Windows: the windows of class Shell_TrayWnd
// and, inside it, TrayNotifyWnd, looked for every 500 ms. Linux: a StatusNotifier host registered
// with the watcher on the session bus, asked every 500 ms; false at once when there is no session
// bus. Blocks the calling thread.
[[nodiscard]] bool WaitForTray(Duration limit);

}  // namespace lc::platform
