#include "uikit/window.h"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace lc::uikit {
namespace {

using namespace std::chrono_literals;

// Sets the root window's resources (what xrdb does), as a desktop does when its scale changes.
void setResources(Display* d, const std::string& text) {
  XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  XFlush(d);
}

TEST(X11Window, FollowsTheDesktopScale) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
  Display* d = XOpenDisplay(nullptr);
  if (!d) GTEST_SKIP() << "the X display does not open";
  // Keep whatever resources the display had, and give them back at the end.
  std::string before;
  if (char* rms = XResourceManagerString(d)) before = rms;
  setResources(d, "Xft.dpi:\t96\n");

  std::mutex mu;
  float scale = 0;  // guarded by mu: the scale and pixel width of the latest frame
  int width = 0;
  WindowEvents events;
  events.frame = [&](Ui& ui) {
    std::lock_guard lock(mu);
    scale = ui.Draw().Scale();
    width = ui.Draw().Target().width;
  };
  Result<std::unique_ptr<Window>> w = OpenWindow({"scale test", 200, 100}, std::move(events));
  ASSERT_TRUE(w) << w.error().message;
  std::thread run([&] { ASSERT_FALSE((*w)->Run()); });
  auto waitFor = [&](float wantScale, int wantWidth) {
    for (auto end = SteadyNow() + 5s; SteadyNow() < end; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mu);
      if (scale == wantScale && width == wantWidth) return true;
    }
    return false;
  };
  EXPECT_TRUE(waitFor(1, 200));
  setResources(d, "Xft.dpi:\t192\n");
  EXPECT_TRUE(waitFor(2, 400)) << "scale " << scale << ", width " << width;
  setResources(d, "Xft.dpi:\t144\n");
  EXPECT_TRUE(waitFor(1.5f, 300)) << "scale " << scale << ", width " << width;
  (*w)->Close();
  run.join();
  if (before.empty()) {
    XDeleteProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER);
  } else {
    setResources(d, before);
  }
  XCloseDisplay(d);
}

}  // namespace
}  // namespace lc::uikit
