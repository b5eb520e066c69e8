#pragma once
// What the tray icon needs from the application that shows it.

#include <utility>

#include "base/error.h"

namespace lc::tray {

class Host {
 public:
  virtual ~Host() = default;
  virtual void Quit() = 0;
  [[nodiscard]] virtual bool Routing() = 0;
  [[nodiscard]] virtual Error SetRouting(bool on) = 0;
  // Opens the window, or brings it to the front.
  virtual void Show() = 0;
  // The total download and upload rates now, in bytes per second.
  [[nodiscard]] virtual std::pair<double, double> Speeds() = 0;
};

}  // namespace lc::tray
