#pragma once
// The tray icon's logic: the routing state in the icon, the status line and the live rates in the
// tooltip, and the menu's Open, Start/Stop routing and Quit. It owns all of its state on one thread
// (the tray's), refreshes every second, and calls the Host only from short tasks of their own where
// the call may take a while, so that the tray never waits on a routing switch.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "tray/area.h"
#include "tray/host.h"

namespace lc::tray {

// How often the tray looks at the routing state, and how often it rewrites the rates in the
// tooltip while routing is on.
inline constexpr auto RefreshEvery = std::chrono::seconds(1);
inline constexpr auto TooltipEvery = std::chrono::seconds(5);

class Tray {
 public:
  // Runs work on a task of its own.
  using Spawn = std::function<void(std::function<void()>)>;
  // done receives a routing switch's result, from the task that ran it; the tray's loop hands it
  // back to SwitchDone on the tray's thread.
  Tray(Host& host, Area& area, Spawn spawn, std::function<void(Error)> done, SteadyFunc now = SteadyNow);

  // Starts with the icon opposite to the routing state, so that this first refresh sets it.
  void Start();
  // Reads the routing state and updates what changed: icon, status line, tooltip, toggle title.
  void Refresh();
  // A click on the icon or on Open, or on the toggle (ignored while a switch runs). Quit belongs to
  // the loop, which ends with it.
  void Clicked(Click c);
  // A switch finished: the toggle comes back, and a failure stays in the status line until the next
  // toggle click.
  void SwitchDone(const Error& e);

  [[nodiscard]] bool Busy() const { return busy_; }

 private:
  Host& host_;
  Area& area_;
  Spawn spawn_;
  std::function<void(Error)> done_;
  SteadyFunc now_;

  bool busy_ = false;        // a switch runs
  std::string err_;          // the last switch's failure, empty when none
  bool shownOn_ = false;     // the icon shown
  std::string status_;       // the status line last written
  SteadyTime tipAt_{};       // when the tooltip was last written
  std::string toggleTitle_;  // the toggle's title last written; empty: write it at the next refresh
};

// The tray for the desktop application: starts the notification-area facility and runs the tray on
// a thread of its own; keeps the calling thread for the facility for the rest of the process. A
// click on Quit calls the Host's Quit, which ends the process. unavailable: see RunArea. Returns only
// when the facility cannot start at all.
[[nodiscard]] Error Run(Host& host, std::function<void(std::string_view reason)> unavailable);

// Takes the tray's icon away; for the end of the process (see Area::Remove). Any thread; nothing
// when the tray has not started.
void RemoveIcon();

}  // namespace lc::tray
