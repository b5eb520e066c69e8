#pragma once
// Ending routing cleanly when the user's session ends: sign-out, shutdown or restart, or the
// console window being closed.
//
// Windows tells a program in two ways, and which one arrives depends on the program. A console
// control event comes when the console window is closed (CTRL_CLOSE_EVENT, with 5 seconds before
// the process is ended); the sign-out and shutdown events of that kind only reach programs that
// load neither user32 nor gdi32, which ours does. Programs with windows get WM_QUERYENDSESSION and
// WM_ENDSESSION instead, but only top-level windows do, and a console program has none. The watch
// does both: it owns a hidden top-level window on a thread of its own and a console control
// handler. Either one calls endRouting once; the answer to the system (returning from
// WM_ENDSESSION, or from the control handler) waits until endRouting has returned, and while it
// runs the shutdown screen shows the reason given. Once answered, the system may end the process at
// any moment, so endRouting must put back what matters first: routes, firewall and the adapter.
//
// Linux: nothing to watch here, and Start says so in its result. Sign-out and shutdown arrive there
// as SIGHUP and SIGTERM, which the routing modes handle with their other stop requests, and the
// system waits (90 seconds by default) before it kills.

#include <functional>
#include <memory>
#include <string>

namespace lc::platform {

class SessionEndWatch {
 public:
  // Starts watching. endRouting ends routing and returns when that is done; it is called at most
  // once, on a thread of the watch's or of the system's. reason is the short text the shutdown
  // screen shows while it runs ("Lanecaster is turning routing off.").
  [[nodiscard]] static std::unique_ptr<SessionEndWatch> Start(std::function<void()> endRouting, std::string reason);
  // Stops watching. Must not be called while endRouting runs on another thread and waits for the
  // caller.
  ~SessionEndWatch();
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

  // Whether this system needs the watch at all (false on Linux, where it does nothing).
  [[nodiscard]] bool Active() const;
  // Whether the session is ending: endRouting was called.
  [[nodiscard]] bool Ended() const;

  struct Impl;

 private:
  explicit SessionEndWatch(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with a console handler that may be running
};

// The class name of the watch's hidden window (Windows), by which tests find it.
inline constexpr const char* SessionEndWindowClass = "LanecasterSessionEnd";

}  // namespace lc::platform
