#include "gui/native.h"

namespace lc::gui {

bool OnSomeMonitor(const WindowPlace& r, const std::vector<WindowPlace>& monitors) {
  for (const WindowPlace& m : monitors) {
    if (r.left < m.right && m.left < r.right && r.top < m.bottom && m.top < r.bottom) return true;
  }
  return false;
}

}  // namespace lc::gui
