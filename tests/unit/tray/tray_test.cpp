#include "tray/tray.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rate.h"

namespace lc::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct FakeHost : Host {
  bool on = false;
  std::pair<double, double> speeds{0, 0};
  std::vector<bool> switches;  // what SetRouting was asked
  Error next;                  // what SetRouting answers
  int shows = 0, quits = 0;

  void Quit() override { ++quits; }
  bool Routing() override { return on; }
  Error SetRouting(bool want) override {
    switches.push_back(want);
    if (!next) on = want;
    return next;
  }
  void Show() override { ++shows; }
  std::pair<double, double> Speeds() override { return speeds; }
};

// Records what the tray wrote, one line per call.
struct FakeArea : Area {
  std::vector<std::string> calls;
  void Remove() override { calls.push_back("remove"); }
  void SetIcon(bool on) override { calls.push_back(on ? "icon on" : "icon off"); }
  void SetTooltip(std::string_view t) override { calls.push_back("tip " + std::string(t)); }
  void SetTitle(Item item, std::string_view t) override {
    calls.push_back((item == Item::Status ? "status " : item == Item::Toggle ? "toggle " : "title ") + std::string(t));
  }
  void SetEnabled(Item, bool enabled) override { calls.push_back(enabled ? "toggle enabled" : "toggle disabled"); }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A tray on a fake clock whose tasks wait in a list until the test runs them.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest()
      : tray(
            host, area, [this](std::function<void()> f) { tasks.push_back(std::move(f)); },
            [this](Error e) { results.push_back(std::move(e)); }, [this] { return now; }) {}
  void runTasks() {
    for (auto& f : std::exchange(tasks, {})) f();
  }

  FakeHost host;
  FakeArea area;
  SteadyTime now{std::chrono::hours(1)};
  std::vector<std::function<void()>> tasks;
  std::vector<Error> results;
  Tray tray;
};

TEST_F(TrayTest, FirstRefreshSetsEverything) {
  tray.Start();
  EXPECT_THAT(area.take(), ElementsAre("icon off", "status Lanecaster · stopped", "tip Lanecaster · stopped",
                                       "toggle Start routing"));
  // Nothing changed: nothing is written.
  now += 10s;
  tray.Refresh();
  EXPECT_THAT(area.take(), IsEmpty());
}

TEST_F(TrayTest, RoutingOnShowsRatesEveryFiveSeconds) {
  host.on = true;
  host.speeds = {1'250'000, 100};
  tray.Start();
  EXPECT_THAT(area.take(), ElementsAre("icon on", "status Lanecaster · running",
                                       "tip Lanecaster · running  ↓ 10.0 Mbit/s  ↑ 0 kbit/s", "toggle Stop routing"));
  host.speeds = {125'000'000, 125};
  for (int i = 0; i < 5; i++) {
    now += 1s;
    tray.Refresh();
  }
  EXPECT_THAT(area.take(), IsEmpty()) << "not before more than 5 s";
  now += 1s;
  tray.Refresh();
  EXPECT_THAT(area.take(), ElementsAre("tip Lanecaster · running  ↓ 1.00 Gbit/s  ↑ 1 kbit/s"));
  // A state changed elsewhere (the window, a marker) shows at the next refresh.
  host.on = false;
  now += 1s;
  tray.Refresh();
  EXPECT_THAT(area.take(), ElementsAre("icon off", "status Lanecaster · stopped", "tip Lanecaster · stopped",
                                       "toggle Start routing"));
  now += 30s;
  tray.Refresh();
  EXPECT_THAT(area.take(), IsEmpty()) << "no rates while off";
}

TEST_F(TrayTest, ToggleIsBusyUntilTheSwitchReturns) {
  tray.Start();
  area.take();
  tray.Clicked(Click::Toggle);
  EXPECT_TRUE(tray.Busy());
  EXPECT_THAT(area.take(), ElementsAre("toggle disabled", "toggle Starting…"));
  // A second click while the switch runs starts nothing, and refreshes leave the toggle alone.
  tray.Clicked(Click::Toggle);
  now += 1s;
  tray.Refresh();
  EXPECT_EQ(tasks.size(), 1u);
  EXPECT_THAT(area.take(), IsEmpty());
  runTasks();
  EXPECT_THAT(host.switches, ElementsAre(true));
  ASSERT_EQ(results.size(), 1u);
  tray.SwitchDone(results[0]);
  EXPECT_FALSE(tray.Busy());
  EXPECT_THAT(area.take(), ElementsAre("toggle enabled", "icon on", "status Lanecaster · running",
                                       "tip Lanecaster · running  ↓ 0 kbit/s  ↑ 0 kbit/s", "toggle Stop routing"));
  // And back off.
  tray.Clicked(Click::Toggle);
  EXPECT_THAT(area.take(), ElementsAre("toggle disabled", "toggle Stopping…"));
  runTasks();
  EXPECT_THAT(host.switches, ElementsAre(true, false));
}

TEST_F(TrayTest, AFailedSwitchStaysInTheStatusLineUntilTheNextClick) {
  tray.Start();
  area.take();
  host.next = MakeError("open TUN: no permission");
  tray.Clicked(Click::Toggle);
  runTasks();
  tray.SwitchDone(results.back());
  EXPECT_THAT(area.take(), ElementsAre("toggle disabled", "toggle Starting…", "toggle enabled",
                                       "status Lanecaster · could not change routing: open TUN: no permission",
                                       "tip Lanecaster · could not change routing: open TUN: no permission",
                                       "toggle Start routing"));
  now += 1min;
  tray.Refresh();
  EXPECT_THAT(area.take(), IsEmpty());
  host.next = {};
  tray.Clicked(Click::Toggle);
  runTasks();
  tray.SwitchDone(results.back());
  EXPECT_THAT(area.take(), ElementsAre("toggle disabled", "toggle Starting…", "toggle enabled", "icon on",
                                       "status Lanecaster · running",
                                       "tip Lanecaster · running  ↓ 0 kbit/s  ↑ 0 kbit/s", "toggle Stop routing"));
}

TEST_F(TrayTest, IconAndOpenShowTheWindowFromATask) {
  tray.Start();
  tray.Clicked(Click::Icon);
  tray.Clicked(Click::Open);
  EXPECT_EQ(host.shows, 0) << "not on the tray's thread";
  runTasks();
  EXPECT_EQ(host.shows, 2);
}

TEST(Rate, Text) {
  struct Case {
    double bytes;
    std::string_view want;
  };
  const Case cases[] = {{0, "0 kbit/s"},           {-5, "0 kbit/s"},         {100, "0 kbit/s"},
                        {124.9, "0 kbit/s"},       {125, "1 kbit/s"},        {1'250'000, "10.0 Mbit/s"},
                        {125'000, "1.0 Mbit/s"},   {124'999, "1000 kbit/s"}, {125'000'000, "1.00 Gbit/s"},
                        {std::nan(""), "0 kbit/s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatBitRate(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace lc::tray
