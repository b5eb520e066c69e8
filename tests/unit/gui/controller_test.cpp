#include "gui/controller.h"

#include <gtest/gtest.h>

namespace lc::gui {
namespace {

TEST(MemCtl, SwitchesAndNeverFails) {
  MemCtl ctl(false, std::chrono::milliseconds(1));
  EXPECT_FALSE(ctl.Routing());
  EXPECT_FALSE(ctl.SetRouting(true));
  EXPECT_TRUE(ctl.Routing());
  EXPECT_FALSE(ctl.SetRouting(false));
  EXPECT_FALSE(ctl.Routing());
}

}  // namespace
}  // namespace lc::gui
