#include "app/desktop.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "state/status.h"
#include "support/temp_dir.h"

namespace lc::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A stand-in for the Tun: records what it was asked, fails On when told to, and can hold a switch
// until released.
struct FakeTun {
  std::mutex mu;
  std::vector<std::string> calls;
  Error onError;
  std::promise<void> release;
  std::shared_future<void> gate;
  std::atomic<int> inside{0}, mostInside{0};

  Error on() {
    enter();
    if (gate.valid()) gate.wait();
    std::lock_guard lock(mu);
    calls.push_back("on");
    leave();
    return onError;
  }
  void off() {
    enter();
    std::lock_guard lock(mu);
    calls.push_back("off");
    leave();
  }
  void enter() {
    int n = ++inside;
    for (int m = mostInside; n > m && !mostInside.compare_exchange_weak(m, n);) {
    }
  }
  void leave() { --inside; }
  RoutingCtl ctl() {
    return RoutingCtl([this] { return on(); }, [this] { off(); });
  }
};

TEST(RoutingCtl, SwitchesOnlyWhatChanges) {
  FakeTun tun;
  RoutingCtl ctl = tun.ctl();
  EXPECT_FALSE(ctl.Routing());
  EXPECT_FALSE(ctl.SetRouting(false)) << "already off";
  EXPECT_FALSE(ctl.SetRouting(true));
  EXPECT_TRUE(ctl.Routing());
  EXPECT_FALSE(ctl.SetRouting(true)) << "already on";
  EXPECT_FALSE(ctl.SetRouting(false));
  EXPECT_FALSE(ctl.Routing());
  EXPECT_THAT(tun.calls, ElementsAre("on", "off"));
}

TEST(RoutingCtl, AFailedSwitchLeavesRoutingOff) {
  FakeTun tun;
  tun.onError = MakeError("open TUN: no permission");
  RoutingCtl ctl = tun.ctl();
  Error e = ctl.SetRouting(true);
  EXPECT_EQ(e.message, "open TUN: no permission");
  EXPECT_FALSE(ctl.Routing());
  // Off has nothing to undo (the failed On undid its own changes).
  EXPECT_FALSE(ctl.SetRouting(false));
  EXPECT_THAT(tun.calls, ElementsAre("on"));
  // And the next try can succeed.
  tun.onError = {};
  EXPECT_FALSE(ctl.SetRouting(true));
  EXPECT_TRUE(ctl.Routing());
}

TEST(RoutingCtl, SwitchesFromManyThreadsRunOneAfterTheOther) {
  FakeTun tun;
  tun.gate = tun.release.get_future().share();
  RoutingCtl ctl = tun.ctl();
  // The window, the tray and a marker all ask at once while the first switch is still running.
  std::vector<std::thread> askers;
  askers.emplace_back([&] { (void)ctl.SetRouting(true); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ctl.Routing()) << "on only once the Tun is on";
  askers.emplace_back([&] { (void)ctl.SetRouting(true); });
  askers.emplace_back([&] { (void)ctl.SetRouting(false); });
  std::this_thread::sleep_for(50ms);
  tun.release.set_value();
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(tun.mostInside, 1) << "two switches overlapped";
  // The first switch turned it on; of the other two, whichever came first decided the rest.
  ASSERT_GE(tun.calls.size(), 1u);
  EXPECT_EQ(tun.calls[0], "on");
  EXPECT_EQ(ctl.Routing(), tun.calls.back() == "on");
}

TEST(Markers, TakenInOrderAndOnlyOnce) {
  test::TempDir dir;
  const std::string state = PathToUtf8(dir.path());
  std::vector<std::string> seen;
  MarkerActions acts{[&] { seen.push_back("quit"); }, [&] { seen.push_back("open"); }, [&] { seen.push_back("on"); },
                     [&] { seen.push_back("off"); }};
  for (std::string_view m : {"off", "on", "open", "quit"}) ASSERT_FALSE(state::SendMarker(state, m));
  TakeMarkers(state, acts);
  EXPECT_THAT(seen, ElementsAre("quit", "open", "on", "off"));
  seen.clear();
  TakeMarkers(state, acts);
  EXPECT_TRUE(seen.empty()) << "a marker is acted on once";
  ASSERT_FALSE(state::SendMarker(state, "off"));
  TakeMarkers(state, acts);
  EXPECT_THAT(seen, ElementsAre("off"));
}

TEST(Markers, TheLoopActsWithinATickAndStops) {
  test::TempDir dir;
  const std::string state = PathToUtf8(dir.path());
  std::promise<void> opened;
  MarkerActions acts;
  acts.open = [&] { opened.set_value(); };
  std::jthread loop([&](std::stop_token stop) { RunMarkers(stop, state, acts, 20ms); });
  ASSERT_FALSE(state::SendMarker(state, "open"));
  EXPECT_EQ(opened.get_future().wait_for(5s), std::future_status::ready);
  loop.request_stop();
  loop.join();  // returns without waiting out a long period
}

TEST(QuitFunc, RoutingGoesOffBeforeTheEndAndTheStepsRunOnce) {
  FakeTun tun;
  RoutingCtl ctl = tun.ctl();
  ASSERT_FALSE(ctl.SetRouting(true));
  std::mutex mu;
  std::vector<std::string> steps;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  };
  std::atomic<int> ends{0};
  QuitFunc quit(QuitSteps{[&] {
                            (void)ctl.SetRouting(false);
                            note("routing off");
                          },
                          [&] { note("tun closed"); }, [&] { note("flushed"); }, [&] { note("status cleared"); },
                          [&] { ++ends; }});
  // The tray, a marker and a signal quit at the same time.
  std::vector<std::thread> quitters;
  for (int i = 0; i < 3; i++) quitters.emplace_back([&] { quit(); });
  for (std::thread& t : quitters) t.join();
  EXPECT_THAT(steps, ElementsAre("routing off", "tun closed", "flushed", "status cleared"));
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(ctl.Routing());
  EXPECT_THAT(tun.calls, ElementsAre("on", "off"));
}

TEST(QuitFunc, TheEndOfTheSessionEndsRoutingButLeavesTheEndToTheSystem) {
  std::vector<std::string> steps;
  int ends = 0;
  QuitFunc quit(QuitSteps{[&] { steps.push_back("routing off"); }, [&] { steps.push_back("tun closed"); },
                          [&] { steps.push_back("flushed"); }, [&] { steps.push_back("status cleared"); },
                          [&] { ++ends; }});
  quit.EndRouting();
  EXPECT_THAT(steps, ElementsAre("routing off", "tun closed", "flushed", "status cleared"));
  EXPECT_EQ(ends, 0);
  // A quit afterwards only ends the process.
  quit();
  EXPECT_EQ(steps.size(), 4u);
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace lc::app
