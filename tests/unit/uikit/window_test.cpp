#include "uikit/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace lc::uikit {
namespace {

using namespace std::chrono_literals;

// A headless window on its own thread, recording when its frames were drawn.
class WindowTest : public testing::Test {
 protected:
  void start() {
    WindowEvents events;
    events.frame = [this](Ui&) {
      std::lock_guard lock(mu);
      frames.push_back(SteadyNow());
    };
    window = OpenHeadlessWindow({"test", 64, 48}, 1, std::move(events));
    thread = std::thread([this] { ASSERT_FALSE(window->Run()); });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  // Waits up to a second for the frame count to reach n.
  bool waitFor(size_t n) {
    for (auto end = SteadyNow() + 1s; SteadyNow() < end; std::this_thread::sleep_for(2ms)) {
      if (count() >= n) return true;
    }
    return false;
  }
  void TearDown() override {
    if (window) window->Close();
    if (thread.joinable()) thread.join();
  }

  std::mutex mu;
  std::vector<SteadyTime> frames;  // guarded by mu
  std::unique_ptr<Window> window;
  std::thread thread;
};

TEST_F(WindowTest, ARedrawFromAnotherThreadProducesAFrame) {
  start();
  ASSERT_TRUE(waitFor(1));  // the first paint
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(), 1u);  // nothing moves: no more frames
  std::thread other([this] { window->RequestRedraw(); });
  other.join();
  EXPECT_TRUE(waitFor(2));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(count(), 2u);
}

TEST_F(WindowTest, AFrameAtAFutureTimeComesThenAndNotBefore) {
  start();
  ASSERT_TRUE(waitFor(1));
  SteadyTime due = SteadyNow() + 150ms;
  window->RequestFrameAt(due);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(), 1u);
  ASSERT_TRUE(waitFor(2));
  std::lock_guard lock(mu);
  EXPECT_GE(frames[1], due);
  EXPECT_LT(frames[1], due + 100ms);
}

TEST_F(WindowTest, CloseEndsRunWithTheEventsInOrder) {
  std::vector<std::string> seen;
  WindowEvents events;
  events.handleKnown = [&](uintptr_t) { seen.push_back("handle"); };
  events.frame = [&](Ui&) { seen.push_back("frame"); };
  events.closing = [&] { seen.push_back("closing"); };
  events.destroyed = [&] { seen.push_back("destroyed"); };
  WindowOptions o{"test", 32, 32};
  o.maxFrames = 2;
  std::unique_ptr<Window> w = OpenHeadlessWindow(o, 1, std::move(events));
  w->RequestFrameAt(SteadyNow() + 20ms);
  ASSERT_FALSE(w->Run());
  EXPECT_EQ(seen, (std::vector<std::string>{"handle", "frame", "frame", "closing", "destroyed"}));
}

}  // namespace
}  // namespace lc::uikit
