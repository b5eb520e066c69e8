#pragma once
// The desktop application's process pieces: the routing controller over the Tun, the control
// markers' loop, and the quit function that never leaves routing behind.

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "gui/controller.h"

namespace lc::app {

// The real controller: switches the capture (the Tun) on and off. Switches from the window, the
// tray and the markers run one after the other.
class RoutingCtl final : public gui::Controller {
 public:
  // on switches the capture on (undoing its own changes when it fails); off switches it off.
  RoutingCtl(std::function<Error()> on, std::function<void()> off) : on_(std::move(on)), off_(std::move(off)) {}

  // relaxed: a flag for readers on other threads; the switch itself is ordered by op_.
  bool Routing() const override { return routing_.load(std::memory_order_relaxed); }
  // Nothing when already in that state; routing counts as on only once the Tun is on.
  Error SetRouting(bool on) override;

 private:
  const std::function<Error()> on_;
  const std::function<void()> off_;
  std::mutex op_;  // serialises switching
  std::atomic<bool> routing_{false};
};

// What the markers ask for; each may be empty.
struct MarkerActions {
  std::function<void()> quit, open, on, off;
};
// The markers the desktop application takes, in this order.
inline constexpr std::string_view AppMarkers[] = {"quit", "open", "on", "off"};
// One look at the control markers: takes "quit", "open", "on" and "off", in this order, and acts
// on each one found. The actions must not block (a switch runs on a task of its own).
void TakeMarkers(const std::string& stateDir, const MarkerActions& a);
// TakeMarkers every period, until stop.
void RunMarkers(std::stop_token stop, const std::string& stateDir, const MarkerActions& a, Duration period);

// The quit function: routing off, the Tun closed, the meters flushed into the usage history, the
// status file removed, then the process ended. It may be called from several threads at once (the
// tray, a marker, a signal): the first runs the steps, the others wait for the end. The end of the
// session runs the same steps without ending the process (EndRouting): the system ends it then.
struct QuitSteps {
  std::function<void()> routingOff, closeTun, flush, clear;
  std::function<void()> end;  // ends the process
};
class QuitFunc {
 public:
  explicit QuitFunc(QuitSteps steps) : steps_(std::move(steps)) {}
  // Everything but the end, once; a caller meanwhile waits until the first one is done.
  void EndRouting();
  // EndRouting, then the end.
  void operator()();

 private:
  QuitSteps steps_;
  std::once_flag cleaned_;
  std::once_flag ended_;
};

}  // namespace lc::app
