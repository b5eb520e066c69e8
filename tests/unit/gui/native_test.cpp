#include "gui/native.h"

#include <gtest/gtest.h>

namespace lc::gui {
namespace {

TEST(OnSomeMonitor, ARectangleOffEveryMonitorIsNotPlaced) {
  // Two monitors side by side; the right one was unplugged in the last case.
  const std::vector<WindowPlace> two = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  struct Case {
    const char* name;
    WindowPlace r;
    std::vector<WindowPlace> monitors;
    bool want;
  };
  const Case cases[] = {
      {"inside the first", {100, 80, 1220, 770}, two, true},
      {"across both", {1500, 80, 2620, 770}, two, true},
      {"partly above the top edge", {100, -300, 1220, 390}, two, true},
      {"touching an edge only", {3840, 0, 4960, 690}, two, false},
      {"on the second, now unplugged", {2100, 80, 3220, 770}, {{0, 0, 1920, 1080}}, false},
      {"no monitor at all", {0, 0, 100, 100}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OnSomeMonitor(c.r, c.monitors), c.want);
  }
}

}  // namespace
}  // namespace lc::gui
