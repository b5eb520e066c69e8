#include "gui/controller.h"

#include <thread>

namespace lc::gui {

bool MemCtl::Routing() const {
  std::lock_guard lock(mu_);
  return on_;
}

Error MemCtl::SetRouting(bool on) {
  std::this_thread::sleep_for(switchTime_);
  std::lock_guard lock(mu_);
  on_ = on;
  return {};
}

}  // namespace lc::gui
