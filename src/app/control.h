#pragma once
// The commands that reach a running routing process through the state folder: on, off and quit
// drop a marker and watch for its effect; status reads the status file.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "base/clock.h"

namespace lc::app {

// What the control commands use from outside, replaceable by tests.
struct ControlDeps {
  std::function<bool()> instanceRunning;  // empty: platform::InstanceRunning
  std::function<void(Duration)> sleep;    // empty: std::this_thread::sleep_for
  NowFunc now;                            // empty: SystemNow
};

// How often, and how many times, a control command looks for its marker's effect: about 9 s.
inline constexpr Duration ControlPoll = std::chrono::milliseconds(150);
inline constexpr int ControlPolls = 60;

// on, off or quit: sends the marker named by word to the running instance and waits for its
// effect (status present, status absent, instance gone).
[[nodiscard]] int runControl(std::string_view word, std::span<const std::string> args, const Io& io,
                             const ControlDeps& deps);
// status: what a fresh status file says.
[[nodiscard]] int runStatus(std::span<const std::string> args, const Io& io, const ControlDeps& deps);

}  // namespace lc::app
