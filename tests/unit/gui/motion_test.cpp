#include "gui/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace lc::gui {
namespace {

// Frames at chosen times, so that dt is fixed.
class MotionTest : public testing::Test {
 protected:
  MotionTest() : canvas(image, 1), ui(text, clip) {}

  // One frame at time t; returns whether something asked for the next frame at once.
  bool frameAt(double t, const std::function<void()>& body) {
    ui.BeginFrame(canvas, {}, t);
    body();
    bool moving = ui.Moving();
    ui.EndFrame();
    return moving;
  }

  uikit::Image image{40, 40};
  uikit::Canvas canvas;
  uikit::Text text;
  uikit::MemoryClipboard clip;
  uikit::Ui ui;
};

TEST_F(MotionTest, EaseFollowsExponentiallyAndSnaps) {
  Anim a;
  EXPECT_TRUE(frameAt(10, [&] { a = Ease(ui, "total", 10000, 2000); }));
  EXPECT_EQ(a.down, 0);  // the first frame has no dt
  EXPECT_EQ(a.up, 0);
  EXPECT_TRUE(frameAt(10.1, [&] { a = Ease(ui, "total", 10000, 2000); }));
  float k = 1 - std::exp(-0.7f);
  EXPECT_NEAR(a.down, 10000 * k, 0.5);
  EXPECT_NEAR(a.up, 2000 * k, 0.5);
  // Ten more frames of 0.1 s leave it within 40 of both targets: it snaps and stops moving.
  bool moving = true;
  for (int i = 2; i <= 12; ++i) moving = frameAt(10 + 0.1 * i, [&] { a = Ease(ui, "total", 10000, 2000); });
  EXPECT_FALSE(moving);
  EXPECT_EQ(a.down, 10000);
  EXPECT_EQ(a.up, 2000);
  // dt is capped at 0.1 s: a long pause moves it no further than one 0.1 s frame would.
  frameAt(20, [&] { a = Ease(ui, "total", 0, 2000); });
  EXPECT_NEAR(a.down, 10000 * (1 - k), 0.5);
  // Keys are apart: a new one starts from 0.
  frameAt(20.1, [&] { a = Ease(ui, "other", 500, 500); });
  EXPECT_NEAR(a.down, 500 * k, 0.01);
}

TEST_F(MotionTest, MotionEasesOutOverItsDuration) {
  float v = -1;
  EXPECT_FALSE(frameAt(1, [&] { v = Motion(ui, "panel", 0.2f, 0); }));
  EXPECT_EQ(v, 0);  // first use stands at its target
  EXPECT_TRUE(frameAt(2, [&] { v = Motion(ui, "panel", 0.2f, 1); }));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(frameAt(2.1, [&] { v = Motion(ui, "panel", 0.2f, 1); }));
  EXPECT_NEAR(v, 0.875, 1e-4);  // 1 - (1 - 0.5)^3
  // Turned back half-way: from where it is, back to 0 over a full duration.
  frameAt(2.1, [&] { v = Motion(ui, "panel", 0.2f, 0); });
  EXPECT_NEAR(v, 0.875, 1e-4);
  frameAt(2.2, [&] { v = Motion(ui, "panel", 0.2f, 0); });
  EXPECT_NEAR(v, 0.875 * 0.125, 1e-4);
  EXPECT_FALSE(frameAt(2.3, [&] { v = Motion(ui, "panel", 0.2f, 0); }));
  EXPECT_EQ(v, 0);
}

TEST_F(MotionTest, AppearStartsFromNothingAndRestarts) {
  float v = -1;
  EXPECT_TRUE(frameAt(5, [&] { v = Appear(ui, "page", 0.2f); }));
  EXPECT_EQ(v, 0);
  frameAt(5.1, [&] { v = Appear(ui, "page", 0.2f); });
  EXPECT_NEAR(v, 0.875, 1e-4);
  EXPECT_FALSE(frameAt(5.25, [&] { v = Appear(ui, "page", 0.2f); }));
  EXPECT_EQ(v, 1);
  Restart(ui, "page");
  frameAt(6, [&] { v = Appear(ui, "page", 0.2f); });
  EXPECT_EQ(v, 0);
}

TEST_F(MotionTest, ReducedMotionJumpsAndHoldsThePulse) {
  float v = -1;
  EXPECT_NEAR(Pulse(ui), 0.5, 1e-6);  // before any frame: t = 0
  frameAt(0.3, [&] { v = Pulse(ui); });
  EXPECT_NEAR(v, 1, 1e-5);
  frameAt(0.9, [&] { v = Pulse(ui); });
  EXPECT_NEAR(v, 0, 1e-5);
  ui.SetReducedMotion(true);
  EXPECT_FALSE(frameAt(1.0, [&] { v = Pulse(ui); }));
  EXPECT_EQ(v, 1);
  frameAt(1.1, [&] { v = Motion(ui, "panel", 0.2f, 0); });
  EXPECT_FALSE(frameAt(1.2, [&] { v = Motion(ui, "panel", 0.2f, 1); }));
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(frameAt(1.3, [&] { v = Appear(ui, "toast", 0.2f); }));
  EXPECT_EQ(v, 1);
}

TEST_F(MotionTest, FadeDrawsWithOpacityAndOffset) {
  auto draw = [&](float opacity, float offset) {
    frameAt(1, [&] {
      ui.Draw().Clear(uikit::Rgb(0x000000));
      Fade f(ui, opacity, offset);
      ui.Draw().FillRect({0, 0, 40, 10}, uikit::Rgb(0xFFFFFF));
    });
  };
  draw(1, 0);
  EXPECT_EQ(image.ColorAt(5, 5), uikit::Rgb(0xFFFFFF));
  draw(0.5f, 20);
  EXPECT_EQ(image.ColorAt(5, 5), uikit::Rgb(0x000000));  // moved down
  uikit::Color c = image.ColorAt(5, 25);
  EXPECT_NEAR(c.r, 128, 2);
}

}  // namespace
}  // namespace lc::gui
