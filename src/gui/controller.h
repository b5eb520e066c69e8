#pragma once
// Switching routing on and off, as the window, the tray and the control markers ask for it. The
// real controller drives the virtual adapter (app/); the demo's only pretends.

#include <chrono>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"

namespace lc::gui {

class Controller {
 public:
  virtual ~Controller() = default;
  // Whether routing is on now.
  [[nodiscard]] virtual bool Routing() const = 0;
  // Switches routing on or off; callers on several threads are served one after the other.
  [[nodiscard]] virtual Error SetRouting(bool on) = 0;
};

// The demo's controller: switching takes as long as a real switch would, then always succeeds.
class MemCtl final : public Controller {
 public:
  explicit MemCtl(bool on, Duration switchTime = std::chrono::milliseconds(700)) : on_(on), switchTime_(switchTime) {}
  bool Routing() const override;
  Error SetRouting(bool on) override;

 private:
  mutable std::mutex mu_;  // guards on_
  bool on_;
  const Duration switchTime_;
};

}  // namespace lc::gui
