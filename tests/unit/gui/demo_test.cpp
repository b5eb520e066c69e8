#include "gui/demo.h"

#include <cmath>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "gui/model.h"
#include "policy/rules.h"

namespace lc::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

const shaping::AppStats& app(const state::Status& s, std::string_view name) {
  for (const shaping::AppStats& a : s.Apps) {
    if (a.Name == name) return a;
  }
  ADD_FAILURE() << "no " << name;
  return s.Apps.front();
}

TEST(DemoData, Records) {
  DemoData demo([] { return 0.5; });
  const Time start = FromLocal(2025, 3, 14, 15, 0);
  for (int n = 1; n <= 100; n++) {
    const Time now = start + std::chrono::milliseconds(500) * n;
    const state::Status s = demo.Next(now);
    const double t = 0.5 * n;
    SCOPED_TRACE(t);
    ASSERT_EQ(demo.Clock(), t);
    EXPECT_EQ(s.Since, start + std::chrono::milliseconds(500));
    EXPECT_EQ(s.Updated, now);
    ASSERT_EQ(s.Apps.size(), 6u);
    ASSERT_EQ(s.NICs.size(), 2u);

    // steam's download drops to 8 % in every other stretch of 20 clock units.
    const double steam = (0.55 + 0.45 * std::sin(0.7 * t + 1.7) + 0.25 * 0.5) * 9500000;
    EXPECT_DOUBLE_EQ(app(s, "steam.exe").Down, t >= 20 && t < 40 ? steam * 0.08 : steam);
    EXPECT_DOUBLE_EQ(app(s, "brave.exe").Up, (0.6 + 0.5 * 0.5) * 240000);

    // The adapters carry the programs' rates split by their connections; WiFi alone carries curl,
    // Discord and svchost.
    double wifi = 0, ethernet = 0;
    for (const shaping::AppStats& a : s.Apps) {
      const double w = static_cast<double>(a.Flows);
      if (a.Via.contains("WiFi")) wifi += a.Down * static_cast<double>(a.Via.at("WiFi")) / w;
      if (a.Via.contains("Ethernet 4")) ethernet += a.Down * static_cast<double>(a.Via.at("Ethernet 4")) / w;
    }
    EXPECT_EQ(s.NICs[0].Name, "WiFi");
    EXPECT_NEAR(s.NICs[0].LinkIn, wifi, 1e-6);
    EXPECT_NEAR(s.NICs[1].LinkIn, ethernet, 1e-6);
    EXPECT_NEAR(ethernet,
                app(s, "brave.exe").Down + app(s, "steam.exe").Down * 5 / 11 + app(s, "qbittorrent.exe").Down * 19 / 41,
                1e-6);
  }
}

TEST(DemoData, FirstRecord) {
  DemoData demo([] { return 0.0; });
  const state::Status s = demo.Next(FromLocal(2025, 3, 14, 15, 0));
  EXPECT_EQ(s.PID, 1);
  EXPECT_EQ(s.Mode, "demo");
  const shaping::AppStats& steam = app(s, "steam.exe");
  EXPECT_EQ(steam.Exe, "C:\\Program Files (x86)\\Steam\\steam.exe");
  EXPECT_EQ(steam.Flows, 11);
  EXPECT_EQ(steam.Via, (std::map<std::string, int64_t>{{"Ethernet 4", 5}, {"WiFi", 6}}));
  EXPECT_EQ(steam.TotalDown, static_cast<int64_t>(steam.Down / 2));

  const links::SlotStats& wifi = s.NICs[0];
  EXPECT_EQ(wifi.IP, "192.168.0.247");
  EXPECT_EQ(wifi.State, "up");
  EXPECT_TRUE(wifi.Present);
  EXPECT_EQ(wifi.Active, 36);
  EXPECT_EQ(s.NICs[1].Name, "Ethernet 4");
  EXPECT_EQ(s.NICs[1].IP, "172.20.10.4");

  ASSERT_EQ(s.Usage.Apps.size(), 6u);
  const usage::AppUsage& u = s.Usage.Apps[1];
  EXPECT_EQ(u.Exe, steam.Exe);
  EXPECT_EQ(u.Today, (usage::Bytes{6400000000 + steam.TotalDown, 6400000000 / 9 + steam.TotalUp}));
  EXPECT_EQ(u.Month, (usage::Bytes{9 * u.Today.Down + 4000000000, 9 * u.Today.Up + 300000000}));
  EXPECT_EQ(u.TodayVia.at("WiFi").Down, u.Today.Down * 6 / 11);
  EXPECT_EQ(u.TodayVia.at("Ethernet 4").Up, u.Today.Up * 5 / 11);
  ASSERT_EQ(s.Usage.Adapters.size(), 2u);
  const int64_t d = static_cast<int64_t>(wifi.LinkIn / 2), up = static_cast<int64_t>(wifi.LinkOut / 2);
  EXPECT_EQ(s.Usage.Adapters[0].Today, (usage::Bytes{9400000000 + d, 9400000000 / 12 + up}));
  EXPECT_EQ(s.Usage.Adapters[0].Month, (usage::Bytes{d + 14 * 9400000000, 9400000000 + up}));
}

TEST(DemoHistory, ThirtyDays) {
  const Time now = FromLocal(2025, 3, 1, 9, 30);
  const usage::History h = DemoHistory(now);
  ASSERT_EQ(h.days().size(), 30u);
  EXPECT_EQ(h.days().begin()->first, "2025-01-31");
  EXPECT_EQ(h.days().rbegin()->first, "2025-03-01");
  const std::vector<usage::Row> rows = h.Rows("2025-01-31", "2025-03-01");
  EXPECT_EQ(rows.size(), 30u * 8);
  const std::vector<usage::AppTotal> apps = h.Apps("2025-01-31", "2025-03-01");
  ASSERT_EQ(apps.size(), 6u);
  EXPECT_EQ(apps[0].Name, "qbittorrent.exe");  // 52 GB, the most
  EXPECT_EQ(apps[0].Via.size(), 2u);
  EXPECT_EQ(apps[0].Via.at("WiFi"), apps[0].Via.at("Ethernet 4"));
  // The day's share cycles through tenths from 0.5 to 1.4, so 30 days hold 28.5 days' worth.
  EXPECT_NEAR(static_cast<double>(apps[0].Total.Down), 28.5 * 52.0 / 30 * 1073741824, 1000);
}

class DemoModel : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& dir : dirs) std::filesystem::remove_all(PathFromUtf8(dir));
  }
  DemoFolder folder(bool off) {
    Result<DemoFolder> f = MakeDemoFolder(off);
    EXPECT_TRUE(f) << f.error().message;
    dirs.push_back(f->dir);
    return *f;
  }
  std::unique_ptr<Model> model(const DemoFolder& f, const StepClock& clock, uint64_t seed) {
    return std::make_unique<Model>(f.dir, f.rulesPath, f.ctl, true, ReplayOptions(clock, seed, f));
  }
  std::vector<std::string> dirs;
};

TEST_F(DemoModel, Folder) {
  const DemoFolder f = folder(false);
  EXPECT_THAT(PathToUtf8(PathFromUtf8(f.dir).filename()), StartsWith("lanecaster-demo"));
  EXPECT_EQ(ReadFile(PathFromUtf8(f.rulesPath)).value(), DemoRules);
  EXPECT_EQ(PathFromUtf8(f.settingsPath).parent_path(), PathFromUtf8(f.dir));
  EXPECT_EQ(PathFromUtf8(f.telemetryPath).filename(), "telemetry.json");
  EXPECT_TRUE(f.ctl->Routing());
  Result<policy::File> rules = policy::LoadFile(f.rulesPath);
  ASSERT_TRUE(rules) << rules.error().message;
  EXPECT_EQ(rules->DefaultAdapter, "WiFi");
  ASSERT_EQ(rules->Rules.size(), 3u);
  EXPECT_EQ(rules->Rules[0].CapGB, 50);
  EXPECT_NE(folder(true).dir, f.dir);
  EXPECT_FALSE(folder(true).ctl->Routing());
}

TEST_F(DemoModel, Views) {
  const DemoFolder f = folder(false);
  StepClock clock(FromLocal(2025, 3, 14, 15, 0));
  auto m = model(f, clock, 1);
  Replay(*m, clock, 3);
  auto v = m->Latest();
  EXPECT_TRUE(v->Demo);
  EXPECT_FALSE(v->Waiting);
  EXPECT_TRUE(v->Routing());
  std::set<std::string> rules, others;
  for (const AppRow& r : v->Apps) {
    rules.insert(r.Name);
    EXPECT_TRUE(r.Running);
    EXPECT_GT(r.DownSeries[117], 0);
  }
  for (const AppRow& r : v->Others) others.insert(r.Name);
  EXPECT_EQ(rules, (std::set<std::string>{"brave.exe", "curl.exe", "steam.exe"}));
  EXPECT_EQ(others, (std::set<std::string>{"Discord.exe", "qbittorrent.exe", "svchost.exe"}));
  ASSERT_EQ(v->Adapters.size(), 2u);
  EXPECT_EQ(v->Default, "WiFi");
  EXPECT_DOUBLE_EQ(v->TotalDown, v->Adapters[0].Down + v->Adapters[1].Down);
  const AppRow* brave = nullptr;
  for (const AppRow& r : v->Apps) brave = r.Name == "brave.exe" ? &r : brave;
  ASSERT_TRUE(brave);
  EXPECT_EQ(brave->CapUsed, brave->Month.Total());
  EXPECT_THAT(brave->Via, ElementsAre("Ethernet 4"));
}

TEST_F(DemoModel, SameSeedAndClockSameViews) {
  const DemoFolder f = folder(false);
  StepClock c1(FromLocal(2025, 3, 14, 15, 0)), c2(FromLocal(2025, 3, 14, 15, 0));
  auto m1 = model(f, c1, 7);
  auto m2 = model(f, c2, 7);
  Replay(*m1, c1, 20);
  Replay(*m2, c2, 20);
  EXPECT_TRUE(*m1->Latest() == *m2->Latest());
  EXPECT_EQ(m1->Latest()->Updated, c1.Now());
}

TEST_F(DemoModel, OffShowsTheOrdinarySources) {
  const DemoFolder f = folder(true);
  StepClock clock(FromLocal(2025, 3, 14, 15, 0));
  auto m = model(f, clock, 1);
  m->Refresh();
  auto v = m->Latest();
  EXPECT_FALSE(v->Routing());
  ASSERT_EQ(v->Adapters.size(), 2u);
  EXPECT_EQ(v->Adapters[1].Name, "Ethernet 4");
  EXPECT_EQ(v->Adapters[1].State, "");
  EXPECT_EQ(v->Apps.size(), 3u);
  EXPECT_TRUE(v->Others.empty());
}

}  // namespace
}  // namespace lc::gui
