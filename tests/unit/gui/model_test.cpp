#include "gui/model.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"
#include "usage/days.h"

namespace lc::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FakeCtl final : public Controller {
 public:
  explicit FakeCtl(bool on) : on_(on) {}
  bool Routing() const override { return on_.load(); }
  Error SetRouting(bool on) override {
    on_ = on;
    return {};
  }

 private:
  std::atomic<bool> on_;
};

shaping::AppStats meter(std::string exe, double down, double up, std::map<std::string, int64_t> via = {}) {
  shaping::AppStats m{.Name = exe.substr(exe.find_last_of("\\/") + 1), .Exe = exe, .Down = down, .Up = up, .Via = via};
  for (const auto& [name, n] : via) m.Flows += n;
  return m;
}

links::SlotStats slot(std::string name, std::string state = "up", double in = 0, double out = 0) {
  return links::SlotStats{
      .Name = name, .IP = "10.0.0.1", .State = state, .Present = true, .LinkIn = in, .LinkOut = out};
}

class ModelTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  const std::string stateDir = PathToUtf8(tmp.path() / "state");
  const std::string rulesPath = PathToUtf8(tmp.path() / "rules.json");
  const std::string usagePath = PathToUtf8(tmp.path() / "usage.json");
  std::shared_ptr<FakeCtl> ctl = std::make_shared<FakeCtl>(true);
  Time now = FromLocal(2025, 3, 14, 15, 0);
  SteadyTime steady = SteadyTime(std::chrono::hours(1));
  std::vector<AdapterRow> discovered;
  std::vector<std::string> running;
  int discoverCalls = 0;
  std::unique_ptr<Model> model;

  void SetUp() override { std::filesystem::create_directories(tmp.path() / "state"); }

  Model& make(ModelOptions o = {}) {
    o.now = [this] { return now; };
    o.steady = [this] { return steady; };
    o.discover = [this] {
      discoverCalls++;
      return discovered;
    };
    if (!o.procs) o.procs = [this] { return running; };
    o.usagePath = usagePath;
    model = std::make_unique<Model>(stateDir, rulesPath, ctl, false, std::move(o));
    return *model;
  }

  void rules(std::string_view text) { ASSERT_FALSE(WriteFileAtomic(PathFromUtf8(rulesPath), text)); }

  // Writes a status record made now, and moves the clocks on by one status period.
  void status(std::vector<shaping::AppStats> apps, std::vector<links::SlotStats> nics = {slot("WiFi")},
              usage::Report report = {}) {
    state::Write(stateDir, state::Status{.PID = 7,
                                         .Mode = "system-wide",
                                         .Since = now - std::chrono::minutes(1),
                                         .Updated = now,
                                         .NICs = std::move(nics),
                                         .Apps = std::move(apps),
                                         .Usage = std::move(report)});
  }
  void tick(Duration d = std::chrono::milliseconds(500)) {
    now += std::chrono::duration_cast<Time::duration>(d);
    steady += d;
  }

  std::shared_ptr<const View> refresh() {
    model->Refresh();
    return model->Latest();
  }
};

const AppRow* row(const std::vector<AppRow>& rows, std::string_view name) {
  for (const AppRow& r : rows) {
    if (r.Name == name) return &r;
  }
  return nullptr;
}

TEST_F(ModelTest, CopiesOfOneProgramAddUpInOneRow) {
  rules(R"({"rules":[{"exe":"brave.exe","adapter":"WiFi"}]})");
  make();
  shaping::AppStats a = meter("C:\\A\\brave.exe", 100, 10, {{"Eth", 1}, {"WiFi", 1}});
  a.TotalDown = 1000;
  a.TotalUp = 100;
  shaping::AppStats b = meter("D:\\B\\BRAVE.EXE", 50, 5, {{"Cell", 0}, {"WiFi", 2}});
  b.TotalDown = 500;
  b.TotalUp = 50;
  status({a, b, meter("C:\\x\\small.exe", 1, 1), meter("C:\\x\\big.exe", 90, 9), meter("", 500, 500)});
  auto v = refresh();

  ASSERT_EQ(v->Apps.size(), 1u);
  const AppRow& r = v->Apps[0];
  EXPECT_EQ(r.Key, "brave.exe");
  EXPECT_EQ(r.Exe, "C:\\A\\brave.exe");  // the first matching meter's
  EXPECT_TRUE(r.Running);
  EXPECT_FALSE(r.OpenOnly);
  EXPECT_EQ(r.Down, 150);
  EXPECT_EQ(r.Up, 15);
  EXPECT_EQ(r.TotalDown, 1500);
  EXPECT_EQ(r.TotalUp, 150);
  EXPECT_EQ(r.Flows, 4);
  EXPECT_THAT(r.Via, ElementsAre("Eth", "WiFi"));
  ASSERT_TRUE(r.Rule);
  EXPECT_EQ(r.Rule->Adapter, "WiFi");

  // Unmatched programs, busiest first; traffic of no known program is left out.
  ASSERT_EQ(v->Others.size(), 2u);
  EXPECT_EQ(v->Others[0].Name, "big.exe");
  EXPECT_EQ(v->Others[0].Key, "c:\\x\\big.exe");
  EXPECT_EQ(v->Others[0].RuleIdx, -1);
  EXPECT_TRUE(v->Others[0].Running);
  EXPECT_EQ(v->Others[1].Name, "small.exe");
}

TEST_F(ModelTest, RunningProgramsWithoutTrafficAndTheirPaths) {
  rules(R"({"rules":[{"exe":"curl.exe","adapter":"WiFi"},{"exe":"C:\\Tools\\git.exe","adapter":"WiFi"},)"
        R"({"exe":"zip.exe","adapter":"WiFi"}]})");
  running = {"C:\\Windows\\curl.exe", "C:\\Tools\\GIT.exe"};
  make();
  status({});
  auto v = refresh();
  const AppRow* curl = row(v->Apps, "curl.exe");
  const AppRow* git = row(v->Apps, "git.exe");
  const AppRow* zip = row(v->Apps, "zip.exe");
  ASSERT_TRUE(curl && git && zip);
  EXPECT_TRUE(curl->Running);
  EXPECT_TRUE(curl->OpenOnly);
  EXPECT_EQ(curl->Exe, "C:\\Windows\\curl.exe");  // a bare name takes the running program's path
  EXPECT_TRUE(git->OpenOnly);
  EXPECT_EQ(git->Exe, "C:\\Tools\\git.exe");  // a path rule keeps its own
  EXPECT_FALSE(zip->Running);
  EXPECT_EQ(zip->Exe, "");  // neither a meter nor a running program

  // Once it has a meter it is running for real, and the meter's path comes first.
  tick();
  status({meter("D:\\Other\\curl.exe", 5, 5)});
  v = refresh();
  curl = row(v->Apps, "curl.exe");
  EXPECT_TRUE(curl->Running);
  EXPECT_FALSE(curl->OpenOnly);
  EXPECT_EQ(curl->Exe, "D:\\Other\\curl.exe");
}

TEST_F(ModelTest, SamplesOncePerStatusRecordAndTakesAStaleOneAsNone) {
  rules(R"({"rules":[{"exe":"brave.exe","adapter":"WiFi"}]})");
  discovered = {AdapterRow{.Name = "Found", .Present = true}};
  make();
  status({meter("C:\\brave.exe", 300, 30)}, {slot("WiFi", "up", 1000, 100), slot("Eth", "up", 24, 2)});
  auto v = refresh();
  v = refresh();  // the same record again: no new sample
  EXPECT_EQ(v->TotalDown, 1024);
  EXPECT_EQ(v->TotalUp, 102);
  EXPECT_EQ(v->NetDown[119], 1024);
  EXPECT_EQ(v->NetDown[118], 0);
  EXPECT_EQ(v->Apps[0].DownSeries[118], 0);
  EXPECT_EQ(v->Apps[0].peak, 330);
  EXPECT_EQ(v->Adapters[0].DownSeries[119], 1000);
  EXPECT_EQ(v->Adapters[0].DownSeries[118], 0);
  EXPECT_FALSE(v->Waiting);

  tick();
  status({meter("C:\\brave.exe", 100, 10)}, {slot("WiFi", "up", 10, 1)});
  v = refresh();
  EXPECT_EQ(v->NetDown[118], 1024);
  EXPECT_EQ(v->NetDown[119], 10);
  EXPECT_EQ(v->Apps[0].DownSeries[118], 300);
  EXPECT_EQ(v->Apps[0].DownSeries[119], 100);

  // Four seconds without a record: routing is on, but nothing is known yet.
  tick(std::chrono::seconds(4));
  v = refresh();
  EXPECT_TRUE(v->Routing());
  EXPECT_TRUE(v->Waiting);
  EXPECT_EQ(v->TotalDown, 0);
  ASSERT_EQ(v->Adapters.size(), 1u);
  EXPECT_EQ(v->Adapters[0].Name, "Found");
  EXPECT_EQ(v->Apps[0].Down, 0);
  EXPECT_EQ(v->Apps[0].DownSeries[119], 100);  // histories keep their samples
  EXPECT_EQ(v->Apps[0].DownSeries[117], 0);
}

TEST_F(ModelTest, AdapterRows) {
  make();
  links::SlotStats v6only{.Name = "Cell",
                          .Latency = 41,
                          .Kind = "internet",
                          .Conn = "tether",
                          .IP6 = "2001:db8::7",
                          .State = "-",
                          .State6 = "no internet",
                          .Present = true,
                          .Active = 3};
  links::SlotStats both = slot("WiFi", "checking");
  both.IP6 = "2001:db8::8";
  both.State6 = "up";
  usage::Report report{
      .Day = "2025-03-14", .Apps = {}, .Adapters = {{.Name = "wifi", .Today = {5, 6}, .Month = {50, 60}}}};
  status({}, {v6only, both}, report);
  auto v = refresh();
  ASSERT_EQ(v->Adapters.size(), 2u);
  const AdapterRow& cell = v->Adapters[0];
  EXPECT_EQ(cell.IP, "2001:db8::7");
  EXPECT_EQ(cell.State, "no internet");
  EXPECT_EQ(cell.Flows, 3);
  EXPECT_EQ(cell.Latency, 41);
  EXPECT_EQ(cell.Conn, "tether");
  const AdapterRow& wifi = v->Adapters[1];
  EXPECT_EQ(wifi.IP, "10.0.0.1");
  EXPECT_EQ(wifi.State, "checking");
  EXPECT_EQ(wifi.Today, (usage::Bytes{5, 6}));  // usage found ignoring case
  EXPECT_EQ(wifi.Month, (usage::Bytes{50, 60}));
  EXPECT_EQ(cell.Today, usage::Bytes{});
}

TEST_F(ModelTest, UsageAndDataCaps) {
  rules(R"({"rules":[{"exe":"brave.exe","adapter":"WiFi","cap_gb":1,"cap_per":"day"},)"
        R"({"exe":"steam.exe","adapter":"WiFi","cap_gb":2}]})");
  make();
  usage::Report report;
  report.Apps.push_back(usage::AppUsage{.Exe = "C:\\a\\brave.exe",
                                        .Name = "brave.exe",
                                        .Today = {10, 1},
                                        .Month = {100, 10},
                                        .TodayVia = {{"WiFi", {6, 1}}, {"Eth", {4, 0}}}});
  report.Apps.push_back(usage::AppUsage{.Exe = "D:\\b\\brave.exe",
                                        .Name = "brave.exe",
                                        .Today = {5, 0},
                                        .Month = {5, 0},
                                        .TodayVia = {{"WiFi", {5, 0}}}});
  report.Apps.push_back(
      usage::AppUsage{.Exe = "C:\\steam.exe", .Name = "steam.exe", .Today = {7, 0}, .Month = {70, 7}, .TodayVia = {}});
  status({}, {slot("WiFi")}, report);
  auto v = refresh();
  const AppRow* brave = row(v->Apps, "brave.exe");
  const AppRow* steam = row(v->Apps, "steam.exe");
  ASSERT_TRUE(brave && steam);
  EXPECT_EQ(brave->Today, (usage::Bytes{15, 1}));
  EXPECT_EQ(brave->Month, (usage::Bytes{105, 10}));
  EXPECT_EQ(brave->TodayVia, (usage::ByAdapter{{"Eth", {4, 0}}, {"WiFi", {11, 1}}}));
  EXPECT_EQ(brave->CapUsed, 16);  // per day
  EXPECT_EQ(steam->CapUsed, 77);  // per month
  EXPECT_TRUE(steam->TodayVia.empty());
}

TEST_F(ModelTest, UsageFileWhileRoutingIsOff) {
  ctl = std::make_shared<FakeCtl>(false);
  rules(R"({"rules":[{"exe":"brave.exe","adapter":"WiFi"}]})");
  discovered = {AdapterRow{.Name = "WiFi", .Present = true}};
  usage::Days days;
  days[LocalDate(now)].apps["c:\\brave.exe"] = usage::AppRecord{"C:\\brave.exe", "brave.exe", {{"WiFi", {100, 10}}}};
  days[LocalDate(now)].adapters["WiFi"] = {1000, 100};
  ASSERT_FALSE(WriteFileAtomic(PathFromUtf8(usagePath), usage::EncodeDays(days)));
  make();
  status({meter("C:\\brave.exe", 5, 5)});  // left behind by a run that stopped: not read while off
  auto v = refresh();
  EXPECT_FALSE(v->Routing());
  EXPECT_FALSE(v->Waiting);
  EXPECT_EQ(v->Apps[0].Today, (usage::Bytes{100, 10}));
  EXPECT_EQ(v->Apps[0].Down, 0);
  EXPECT_EQ(v->Adapters[0].Today, (usage::Bytes{1000, 100}));

  // A damaged file is not taken for an empty history: the last good figures stay.
  ASSERT_FALSE(WriteFileAtomic(PathFromUtf8(usagePath), "{\"version\":1,\"days\":{\"2025-03-14\":"));
  tick(std::chrono::seconds(6));
  v = refresh();
  EXPECT_EQ(v->Apps[0].Today, (usage::Bytes{100, 10}));

  // A missing file is no usage at all.
  std::filesystem::remove(PathFromUtf8(usagePath));
  tick(std::chrono::seconds(6));
  v = refresh();
  EXPECT_EQ(v->Apps[0].Today, usage::Bytes{});

  // Discovery is asked at most every 3 s.
  const int calls = discoverCalls;
  tick(std::chrono::seconds(1));
  refresh();
  EXPECT_EQ(discoverCalls, calls);
}

TEST_F(ModelTest, AppsOrder) {
  rules(
      R"({"rules":[{"exe":"Beta.exe","adapter":"WiFi"},{"exe":"zed.exe","adapter":"WiFi"},)"
      R"({"exe":"alpha.exe","adapter":"WiFi"},{"exe":"mid.exe","adapter":"WiFi"},{"exe":"Alpha2.exe","adapter":"WiFi"}]})");
  make();
  // alpha.exe was busy a moment ago and has stopped; it keeps the highest peak.
  status({meter("C:\\alpha.exe", 9000, 0), meter("C:\\zed.exe", 1, 0), meter("C:\\mid.exe", 50, 0)});
  refresh();
  tick();
  status({meter("C:\\zed.exe", 1, 0), meter("C:\\mid.exe", 50, 0)});
  auto v = refresh();
  std::vector<std::string> names;
  for (const AppRow& r : v->Apps) names.push_back(r.Name);
  EXPECT_THAT(names, ElementsAre("mid.exe", "zed.exe", "alpha.exe", "Alpha2.exe", "Beta.exe"));
  EXPECT_EQ(v->Apps[2].RuleIdx, 2);
}

TEST_F(ModelTest, AutomaticDefault) {
  struct Case {
    std::string name;
    std::vector<links::SlotStats> nics;
    std::string want;
  };
  links::SlotStats wifi = slot("Wi-Fi");
  wifi.Conn = "wifi";
  links::SlotStats eth = slot("Ethernet");
  eth.Conn = "ethernet";
  links::SlotStats vpn = slot("Work VPN");
  vpn.Kind = "virtual/VPN";
  links::SlotStats lan = slot("Lab");
  lan.Kind = "local network";
  links::SlotStats gone = eth;
  gone.Present = false;
  links::SlotStats noNet = eth;
  noNet.State = "no internet";
  links::SlotStats wifiNoNet = wifi;
  wifiNoNet.State = "no internet";
  const Case cases[] = {
      {"wired before wireless", {wifi, eth}, "Ethernet"},
      {"wireless before a VPN", {vpn, wifi}, "Wi-Fi"},
      {"never a local network", {lan}, ""},
      {"not a missing adapter", {gone, wifi}, "Wi-Fi"},
      {"none up", {noNet, wifiNoNet}, ""},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tick();
    status({}, c.nics);
    auto v = refresh();
    EXPECT_EQ(v->Default, c.want);
    EXPECT_EQ(v->DefaultAuto, !c.want.empty());
  }
  // The rules file's own default is never replaced.
  rules(R"({"default_adapter":" Lab ","rules":[]})");
  tick();
  status({}, {wifi, eth});
  auto v = refresh();
  EXPECT_EQ(v->Default, "Lab");
  EXPECT_FALSE(v->DefaultAuto);
}

TEST_F(ModelTest, BadRulesFileKeepsTheLastGoodRules) {
  rules("{\"rules\":[{\"exe\":\"brave.exe\",\"adapter\":\"Wi");  // half-written, before any good load
  make();
  auto v = refresh();
  EXPECT_TRUE(v->Rules->empty());
  EXPECT_THAT(v->RulesError, HasSubstr("per-app rules: "));

  rules(
      R"({"default_adapter":"WiFi","rules":[{"exe":"brave.exe","adapter":"WiFi"},{"exe":"x.exe","adapter":"merge"}]})");
  v = refresh();
  ASSERT_EQ(v->Rules->size(), 2u);
  EXPECT_EQ(v->RulesError, "");

  for (std::string_view bad : {R"({"rules":[{"exe":"","adapter":"WiFi"}]})", "{\"rules\":[", R"({"rulez":[]})"}) {
    SCOPED_TRACE(bad);
    rules(bad);
    v = refresh();
    EXPECT_EQ(v->Rules->size(), 2u);
    EXPECT_EQ(v->Apps.size(), 2u);
    EXPECT_EQ(v->Default, "WiFi");
    EXPECT_THAT(v->RulesError, HasSubstr("per-app rules: "));
  }

  std::filesystem::remove(PathFromUtf8(rulesPath));
  v = refresh();
  EXPECT_TRUE(v->Rules->empty());
  EXPECT_EQ(v->RulesError, "");
}

TEST_F(ModelTest, HistoriesFollowTheirRules) {
  rules(R"({"rules":[{"exe":"brave.exe","adapter":"WiFi"}]})");
  make();
  status({meter("C:\\brave.exe", 100, 0)}, {slot("WiFi", "up", 100, 0)});
  refresh();
  rules(R"({"rules":[]})");
  tick();
  status({}, {});  // the adapter is gone too
  refresh();
  rules(R"({"rules":[{"exe":"brave.exe","adapter":"WiFi"}]})");
  tick();
  status({}, {slot("WiFi")});
  auto v = refresh();
  EXPECT_EQ(v->Apps[0].peak, 0);                   // a re-added rule starts afresh
  EXPECT_EQ(v->Adapters[0].DownSeries[118], 100);  // an adapter that comes back keeps its minute
}

TEST_F(ModelTest, SavesGoThroughTheRulesFile) {
  rules(
      R"({"default_adapter":"WiFi","rules":[{"exe":"brave.exe","adapter":"WiFi"}],"adapter_limits_mbit":{"WiFi":{"down":1}}})");
  int invalidated = 0;
  make().SetInvalidate([&] { invalidated++; });
  refresh();

  // A refused rule writes nothing and changes nothing.
  Result<std::string> before = ReadFile(PathFromUtf8(rulesPath));
  ASSERT_TRUE(before);
  policy::Rule bad{.Exe = "steam.exe", .Adapter = "merge", .OnDown = "explode"};
  EXPECT_TRUE(model->SaveRules({bad}));
  EXPECT_EQ(ReadFile(PathFromUtf8(rulesPath)).value(), *before);
  EXPECT_EQ(model->Latest()->Apps.size(), 1u);
  EXPECT_EQ(invalidated, 0);

  // A good one is in the view as soon as the call returns, and the file keeps its default and limits.
  policy::Rule steam{.Exe = "steam.exe", .Balance = {"WiFi", "Eth"}};
  EXPECT_FALSE(model->SaveRules({model->Latest()->Rules->at(0), steam}));
  EXPECT_EQ(model->Latest()->Apps.size(), 2u);
  EXPECT_EQ(invalidated, 1);
  Result<policy::File> f = policy::LoadFile(rulesPath);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->DefaultAdapter, "WiFi");
  EXPECT_EQ(f->Rules.size(), 2u);
  EXPECT_EQ(f->AdapterLimits.size(), 1u);

  EXPECT_FALSE(model->SetDefault("Eth"));
  EXPECT_EQ(model->Latest()->Default, "Eth");
  EXPECT_EQ(policy::LoadFile(rulesPath)->Rules.size(), 2u);
  EXPECT_FALSE(model->SetDefault(""));
  EXPECT_EQ(policy::LoadFile(rulesPath)->DefaultAdapter, "");
  EXPECT_TRUE(model->SetDefault("merge"));  // refused by validation
  EXPECT_EQ(policy::LoadFile(rulesPath)->DefaultAdapter, "");

  // A file that does not validate is not overwritten by a write that keeps part of it.
  rules("{\"rules\":[");
  EXPECT_TRUE(model->SetDefault("WiFi"));
  EXPECT_EQ(ReadFile(PathFromUtf8(rulesPath)).value(), "{\"rules\":[");
}

TEST_F(ModelTest, AdapterLimitsReplaceIgnoringCase) {
  rules(R"({"rules":[],"adapter_limits_mbit":{"WiFi":{"down":10,"up":10},"Ethernet":{"down":5},"Cell":{"up":1}}})");
  make();
  ASSERT_FALSE(model->SetAdapterLimits({{"wifi", {20, 0}}, {"ETHERNET", {0, 0}}}));
  Result<policy::File> f = policy::LoadFile(rulesPath);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->AdapterLimits, (policy::SpeedTable{{"Cell", {0, 1}}, {"wifi", {20, 0}}}));
  auto v = model->Latest();
  EXPECT_EQ(v->AdapterLimit("WIFI"), (links::Speed{20, 0}));
  EXPECT_EQ(v->AdapterLimit("cell"), (links::Speed{0, 1}));
  EXPECT_EQ(v->AdapterLimit("Ethernet"), links::Speed{});
  Error bad = model->SetAdapterLimits({{"WiFi", {-1, 0}}});
  EXPECT_THAT(bad.message, HasSubstr("WiFi"));
  EXPECT_EQ(policy::LoadFile(rulesPath)->AdapterLimits, f->AdapterLimits);
}

// The window's limits and another program's edits of the same file (the `limit` command) at once:
// every change lands, none overwrites another.
TEST_F(ModelTest, AdapterLimitsAndAnotherWriterAtOnceBothLand) {
  rules(R"({"rules":[]})");
  make();
  constexpr int kEach = 10;
  std::thread other([&] {
    for (int i = 0; i < kEach; i++) {
      Error e = policy::EditFile(rulesPath, [i](policy::File& f) -> Error {
        f.AdapterLimits["Other-" + std::to_string(i)] = {5, 0};
        return {};
      });
      EXPECT_FALSE(e) << e.message;
    }
  });
  for (int i = 0; i < kEach; i++) {
    Error e = model->SetAdapterLimits({{"Window-" + std::to_string(i), {0, 3}}});
    EXPECT_FALSE(e) << e.message;
  }
  other.join();
  EXPECT_EQ(policy::LoadFile(rulesPath)->AdapterLimits.size(), size_t{2 * kEach});
}

TEST_F(ModelTest, WithoutAControllerAFreshStatusFileMeansOn) {
  ctl = nullptr;
  rules(R"({"rules":[{"exe":"brave.exe","adapter":"WiFi"}]})");
  make();
  EXPECT_FALSE(model->Routing());
  status({meter("C:\\brave.exe", 5, 0)});
  auto v = refresh();
  EXPECT_TRUE(model->Routing());
  EXPECT_TRUE(v->Routing());
  EXPECT_EQ(v->Apps[0].Down, 5);
  tick(std::chrono::seconds(4));
  v = refresh();
  EXPECT_FALSE(v->Routing());
  EXPECT_FALSE(v->Waiting);
}

TEST_F(ModelTest, RunRefreshesWhenWokenAndRepaintsOnlyOnChange) {
  rules(R"({"rules":[{"exe":"brave.exe","adapter":"WiFi"}]})");
  ModelOptions o;
  o.hiddenEvery = std::chrono::hours(1);  // only a wake-up can bring the next refresh
  make(std::move(o));
  std::mutex mu;
  std::condition_variable cv;
  int invalidated = 0;
  model->SetHidden([] { return true; });
  model->SetInvalidate([&] {
    std::lock_guard lock(mu);
    invalidated++;
    cv.notify_all();
  });
  const auto waitFor = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return invalidated >= n; });
  };
  std::jthread loop([&](std::stop_token stop) { model->Run(stop); });
  ASSERT_TRUE(waitFor(1));
  model->Wake();  // nothing changed
  rules(R"({"rules":[{"exe":"brave.exe","adapter":"WiFi"},{"exe":"curl.exe","adapter":"WiFi"}]})");
  model->Wake();
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(model->Latest()->Apps.size(), 2u);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(invalidated, 2);
}

// The window reads views and the loop refreshes while another program rewrites the rules file.
TEST_F(ModelTest, RefreshWhileTheRulesFileIsRewritten) {
  const std::string one = R"({"rules":[{"exe":"brave.exe","adapter":"WiFi"}]})";
  const std::string two = R"({"rules":[{"exe":"brave.exe","adapter":"WiFi"},{"exe":"curl.exe","adapter":"WiFi"}]})";
  rules(one);
  ModelOptions o;
  o.shownEvery = std::chrono::milliseconds(1);
  make(std::move(o));
  model->SetInvalidate([] {});
  std::jthread loop([&](std::stop_token stop) { model->Run(stop); });
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 120; i++) {
      const std::string text = i % 3 == 0 ? one : i % 3 == 1 ? two : "{\"rules\":[{\"exe\":";
      // On Windows a rename over the file fails while the model has it open; the next one is made.
      (void)WriteFileAtomic(PathFromUtf8(rulesPath), text);
    }
    done = true;
  });
  while (!done) {
    auto v = model->Latest();
    EXPECT_EQ(v->Apps.size(), v->Rules->size());
    for (const AppRow& r : v->Apps) EXPECT_TRUE(r.Rule);
    model->Wake();
  }
  writer.join();
  for (int i = 0; i < 100 && WriteFileAtomic(PathFromUtf8(rulesPath), two); i++) {
  }
  // The last good rules may already be two while the file still held the broken text: wait for a
  // view of the file as it is now.
  for (int i = 0; i < 2000 && (model->Latest()->Apps.size() != 2 || !model->Latest()->RulesError.empty()); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(model->Latest()->Apps.size(), 2u);
  EXPECT_EQ(model->Latest()->RulesError, "");
}

}  // namespace
}  // namespace lc::gui
