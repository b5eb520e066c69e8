#include "gui/main_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "gui/demo.h"
#include "gui/palette.h"
#include "policy/rules.h"
#include "support/golden.h"
#include "support/temp_dir.h"
#include "uikit/window.h"
#include "usage/ledger.h"

namespace lc::gui {
namespace {

using uikit::Image;
using uikit::InputEvent;
using uikit::Key;
using uikit::MakeId;

const Palette& dark() { return Themes()[0]; }

TEST(MainPage, WidthRules) {
  struct Case {
    float width;
    bool headerCurve, appCurves;
  };
  for (Case c : {Case{699, false, false}, Case{700, false, true}, Case{900, false, true}, Case{901, true, true}}) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(HeaderCurve(c.width), c.headerCurve);
    EXPECT_EQ(AppCurves(c.width), c.appCurves);
  }
}

TEST(MainPage, PlaceholderCardsOnlyWhileWaitingWithoutAdapters) {
  View v;
  EXPECT_EQ(AdapterPlaceholders(v), 0);
  v.Waiting = true;
  EXPECT_EQ(AdapterPlaceholders(v), 2);
  v.Adapters.push_back({.Name = "WiFi", .Present = true});
  EXPECT_EQ(AdapterPlaceholders(v), 0);
}

TEST(MainPage, AdapterChipAndInfoLine) {
  const Palette& p = dark();
  struct Case {
    AdapterRow a;
    ChipLook want;
  };
  const Case cases[] = {
      {{.State = "up", .Present = true, .Kind = "virtual/VPN"}, {"VPN", p.accent}},
      {{.State = "up", .Present = true, .Kind = "local network"}, {"local only", p.text2}},
      {{.State = "up", .Present = false, .Kind = "internet"}, {"disconnected", p.text2}},
      {{.State = "up", .Present = true, .Kind = "internet"}, {"online", p.good}},
      {{.State = "no internet", .Present = true, .Kind = "internet"}, {"no internet", p.bad}},
      {{.State = "checking", .Present = true, .Kind = "internet"}, {"checking", p.warn}},
      {{.State = "down", .Present = true, .Kind = "internet"}, {"checking", p.warn}},
      {{.State = "", .Present = true, .Kind = "internet"}, {"available", p.text2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.text);
    EXPECT_EQ(AdapterChip(c.a, p), c.want);
  }

  View v;
  v.AdapterLimits["wifi"] = links::Speed{.Down = 10, .Up = 0};
  // An adapter with only an IPv6 address shows it; a latency under 1 ms is left out.
  EXPECT_EQ(AdapterInfo(v, {.Name = "Ethernet", .IP = "2001:db8::5", .Latency = 0.6}), "2001:db8::5");
  EXPECT_EQ(AdapterInfo(v, {.Name = "Ethernet", .IP = "10.0.0.2", .Latency = 12.4}), "10.0.0.2  \u00b7  12 ms");
  EXPECT_EQ(AdapterInfo(v, {.Name = "WiFi", .IP = "10.0.0.3", .Latency = 3}),
            "10.0.0.3  \u00b7  3 ms  \u00b7  limit " + links::String({.Down = 10, .Up = 0}));
}

TEST(MainPage, RowTexts) {
  EXPECT_EQ(StatusText({.Running = false}), "not running");
  EXPECT_EQ(StatusText({.Via = {"WiFi", "Ethernet"}, .Running = true}), "using WiFi, Ethernet");
  EXPECT_EQ(StatusText({.Running = true, .OpenOnly = true}), "open, nothing routed yet");
  EXPECT_EQ(StatusText({.Running = true}), "");

  EXPECT_EQ(SpeedCapText({.LimitDown = 20, .LimitUp = 2.5}), "Limit \u2193 20 \u2191 2.5 Mbit/s");
  EXPECT_EQ(SpeedCapText({.LimitDown = 8}), "Limit \u2193 8 Mbit/s");
  EXPECT_EQ(SpeedCapText({.LimitUp = 0.5}), "Limit \u2191 0.5 Mbit/s");
  EXPECT_EQ(SpeedCapText({}), "");

  View v;
  v.Apps = {{.Running = true}, {.Running = false}, {.Running = true}};
  EXPECT_EQ(CountText(v), "3 selected \u00b7 2 running");
}

TEST(MainPage, DataCapColoursAndText) {
  const Palette& p = dark();
  auto rowUsing = [](double fraction, std::string per) {
    auto rule = std::make_shared<policy::Rule>(policy::Rule{.Exe = "a.exe", .CapGB = 50, .CapPer = per});
    return AppRow{.Rule = Ref<policy::Rule>(rule), .CapUsed = int64_t(fraction * 50 * double(policy::BytesPerGB))};
  };
  struct Case {
    double fraction;
    Color color;
  };
  for (Case c : {Case{0.79, p.text2}, Case{0.8, p.warn}, Case{1.0, p.bad}, Case{1.3, p.bad}}) {
    SCOPED_TRACE(c.fraction);
    std::optional<CapLook> cap = DataCap(rowUsing(c.fraction, "month"), p);
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->color, c.color);
    EXPECT_NEAR(cap->fraction, c.fraction, 1e-9);
  }
  EXPECT_EQ(DataCap(rowUsing(0.5, "day"), p)->text, "Cap 25.00 GB of 50 GB today");
  EXPECT_EQ(DataCap(rowUsing(0.5, ""), p)->text, "Cap 25.00 GB of 50 GB this month");
  EXPECT_FALSE(DataCap(AppRow{.Rule = Ref<policy::Rule>(std::make_shared<policy::Rule>())}, p));
}

TEST(MainPage, DefaultChipAsksForTheNameOrClearsAnExplicitDefault) {
  struct Case {
    std::string def;
    bool automatic;
    std::string clicked, want;
  };
  for (const Case& c : {Case{"WiFi", false, "wifi", ""}, Case{"WiFi", true, "WiFi", "WiFi"},
                        Case{"WiFi", false, "Ethernet", "Ethernet"}, Case{"", false, "Ethernet", "Ethernet"}}) {
    View v;
    v.Default = c.def;
    v.DefaultAuto = c.automatic;
    EXPECT_EQ(NewDefault(v, c.clicked), c.want) << c.def << " " << c.automatic << " " << c.clicked;
  }
}

class Ctl final : public Controller {
 public:
  explicit Ctl(bool on) : on_(on) {}
  bool Routing() const override { return on_; }
  Error SetRouting(bool on) override {
    calls++;
    release.wait();
    return MakeError(on ? "could not start" : "could not stop");
  }
  std::atomic<int> calls{0};
  std::shared_future<void> release;

 private:
  bool on_;
};

// A window's state over a model of a rules file of its own, drawn headless frame by frame.
class PageTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  const std::string rulesPath = PathToUtf8(tmp.path() / "rules.json");
  std::shared_ptr<Ctl> ctl = std::make_shared<Ctl>(false);
  std::unique_ptr<Model> model;
  UiState u;
  uikit::Text text;
  uikit::MemoryClipboard clipboard;
  uikit::Ui ui{text, clipboard};
  Image image{560, 345};
  double now = 100;

  void SetUp() override {
    std::filesystem::create_directories(tmp.path() / "state");
    ModelOptions o;
    o.discover = [] {
      return std::vector<AdapterRow>{{.Name = "WiFi", .Present = true, .Kind = "internet", .Conn = "wifi"},
                                     {.Name = "Ethernet", .Present = true, .Kind = "internet", .Conn = "ethernet"}};
    };
    o.procs = [] { return std::vector<std::string>{}; };
    o.usagePath = PathToUtf8(tmp.path() / "usage.json");
    model = std::make_unique<Model>(PathToUtf8(tmp.path() / "state"), rulesPath, ctl, false, std::move(o));
    u.m = model.get();
    u.icons = std::make_unique<IconCache>(
        [] {}, [](const std::string&, int) -> Result<IconPixels> { return Fail(MakeError("no icons here")); });
  }

  void rules(std::string_view t) {
    ASSERT_FALSE(WriteFileAtomic(PathFromUtf8(rulesPath), t));
    model->Refresh();
  }

  // One frame of a window 560 x 345 dp, half a second after the last.
  void frame(std::vector<InputEvent> events = {}) {
    uikit::Canvas canvas(image, 1);
    ui.BeginFrame(canvas, events, now);
    Layout(ui, u);
    ui.EndFrame();
    now += 0.5;
  }
  static InputEvent key(Key k, bool shift = false) {
    return InputEvent{.kind = InputEvent::Kind::Key, .key = k, .shift = shift};
  }
};

TEST_F(PageTest, ToggleDefaultWritesTheRulesFile) {
  rules(R"({"default_adapter":"WiFi","rules":[]})");
  auto v = model->Latest();
  ASSERT_EQ(v->Default, "WiFi");

  // Clicking DEFAULT on the explicit default clears it; the automatic choice (wired first) shows.
  ToggleDefault(ui, u, *v, "WiFi");
  EXPECT_EQ(u.toast, "No default adapter now.");
  EXPECT_FALSE(u.toastBad);
  v = model->Latest();
  EXPECT_EQ(v->Default, "Ethernet");
  EXPECT_TRUE(v->DefaultAuto);

  // Clicking it on the automatic default makes it explicit.
  ToggleDefault(ui, u, *v, "Ethernet");
  EXPECT_EQ(u.toast,
            "Ethernet is the default adapter. Apps set to fail over to it use it when their own adapter is down.");
  v = model->Latest();
  EXPECT_EQ(v->Default, "Ethernet");
  EXPECT_FALSE(v->DefaultAuto);
  Result<policy::File> file = policy::LoadFile(rulesPath);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->DefaultAdapter, "Ethernet");

  // Demo mode saves nothing.
  View demo = *v;
  demo.Demo = true;
  ToggleDefault(ui, u, demo, "WiFi");
  EXPECT_EQ(u.toast, "Demo mode: nothing was saved.");
  EXPECT_EQ(model->Latest()->Default, "Ethernet");

  // A rules file that cannot be loaded: the error, as a failure; the view stays.
  ASSERT_FALSE(WriteFileAtomic(PathFromUtf8(rulesPath), "{not json"));
  ToggleDefault(ui, u, *v, "WiFi");
  EXPECT_TRUE(u.toastBad);
  EXPECT_FALSE(u.toast.empty());
  EXPECT_EQ(model->Latest()->Default, "Ethernet");
}

TEST_F(PageTest, ServiceSwitchRunsOnceAndSaysItsFailure) {
  std::promise<void> go;
  ctl->release = go.get_future().share();
  rules(R"({"rules":[]})");
  frame();
  ServiceClicked(u, *model->Latest());
  EXPECT_EQ(u.busy, "Starting\u2026");
  ServiceClicked(u, *model->Latest());  // a second click while the first runs does nothing
  frame();
  EXPECT_EQ(u.busy, "Starting\u2026");
  go.set_value();
  u.switcher.join();
  EXPECT_EQ(ctl->calls.load(), 1);
  frame();
  EXPECT_EQ(u.busy, "");
  EXPECT_EQ(u.toast, "could not start");
  EXPECT_TRUE(u.toastBad);
}

TEST_F(PageTest, KeyboardReachesEveryControlInReadingOrder) {
  rules(R"({"rules":[{"exe":"a.exe","adapter":"WiFi"},{"exe":"b.exe","adapter":"Ethernet"}]})");
  frame();
  auto v = model->Latest();
  ASSERT_EQ(v->Apps.size(), 2u);
  std::vector<uikit::Id> want = {MakeId("btn:usage"),
                                 MakeId("btn:theme"),
                                 MakeId("btn:settings"),
                                 MakeId("btn:service"),
                                 MakeId("def:wifi"),
                                 MakeId("def:ethernet"),
                                 MakeId("btn:add"),
                                 MakeId("row:" + v->Apps[0].Key),
                                 MakeId("row:" + v->Apps[1].Key)};
  for (size_t i = 0; i < want.size(); ++i) {
    frame({key(Key::Tab)});
    EXPECT_EQ(ui.Focused(), want[i]) << "step " << i;
  }
  frame({key(Key::Tab)});
  EXPECT_EQ(ui.Focused(), want[0]) << "Tab wraps around";

  // Enter on a row opens its editor; Escape closes the panel, which then slides out.
  frame({key(Key::Tab, true)});
  frame({key(Key::Enter)});
  EXPECT_EQ(u.panel, Panel::Editor);
  EXPECT_EQ(u.sel, v->Apps[1].Key);
  frame({key(Key::Escape)});
  EXPECT_EQ(u.panel, Panel::None);
  EXPECT_EQ(u.outPanel, Panel::Editor);
  frame();
  frame();
  EXPECT_EQ(u.outPanel, Panel::None) << "cleared once the panel has slid out";

  // Space on the settings button opens the settings.
  for (int i = 0; i < 3; ++i) frame({key(Key::Tab)});
  EXPECT_EQ(ui.Focused(), MakeId("btn:settings"));
  frame({key(Key::Space)});
  EXPECT_EQ(u.panel, Panel::Settings);
}

TEST_F(PageTest, EditorChangesTheAdapterAndSavesTheRulesFile) {
  rules(R"({"default_adapter":"WiFi","rules":[{"exe":"a.exe","adapter":"WiFi","name":"A"}]})");
  u.select = "a.exe";
  frame();
  ASSERT_EQ(u.panel, Panel::Editor);
  ASSERT_TRUE(u.editor);
  EXPECT_EQ(u.editor->pin, "WiFi");
  // Space on the Ethernet radio, then Enter on Save.
  ui.SetFocus(MakeId("editor:pin:Ethernet"));
  frame({key(Key::Space)});
  EXPECT_EQ(u.editor->pin, "Ethernet");
  ui.SetFocus(MakeId("editor:save"));
  frame({key(Key::Enter)});
  EXPECT_EQ(u.panel, Panel::None);
  EXPECT_EQ(u.toast, "Saved. New connections follow it; open ones finish where they are. Routing is not on yet.");
  Result<std::vector<policy::Rule>> saved = policy::LoadRules(rulesPath);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].Adapter, "Ethernet");
  EXPECT_TRUE((*saved)[0].Failover.empty());  // the rule had no fallback, and the form kept none
}

// The usage page reads usage.json on a task of its own and draws the read once it arrives.
TEST_F(PageTest, TheUsagePageReadsTheHistoryOffTheWindowsThread) {
  rules(R"({"rules":[]})");
  usage::Ledger ledger(tmp.path() / "usage.json");
  ledger.AddApp("C:\\apps\\curl.exe", "curl.exe", "WiFi", 5000, 100);
  ASSERT_FALSE(ledger.Flush());
  std::atomic<bool> woken{false};
  u.invalidate = [&woken] { woken.store(true); };
  u.select = "usage:today";
  for (int i = 0; i < 200 && !u.usage.hist; i++) {
    frame();
    if (!u.usage.hist) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(u.usage.hist) << "the read never arrived";
  if (u.usage.reader.joinable()) u.usage.reader.join();  // its wake-up call comes after the read
  EXPECT_TRUE(woken);
  const std::vector<usage::AppTotal> apps = u.usage.hist->Apps("2000-01-01", "2999-12-31");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].Total.Down, 5000);
}

// The demo's made-up traffic changes nothing on the machine: its autostart tick says so and stays.
TEST_F(PageTest, TheDemoLeavesTheMachinesAutostartAlone) {
  ModelOptions o;
  o.procs = [] { return std::vector<std::string>{}; };
  Model demo(PathToUtf8(tmp.path() / "state"), rulesPath, ctl, true, std::move(o));
  u.m = &demo;
  u.demo = true;
#ifndef _WIN32
  // Where the entry would go if the demo wrote one: inside this test's folder.
  const char* was = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = was != nullptr ? was : "";
  ::setenv("XDG_CONFIG_HOME", PathToUtf8(tmp.path() / "config").c_str(), 1);
#endif
  u.select = "settings";
  frame();
  ASSERT_EQ(u.panel, Panel::Settings);
  ASSERT_TRUE(u.settings);
  EXPECT_FALSE(u.settings->autostart);
  ui.SetFocus(uikit::MakeId("settings:autostart"));
  frame({key(Key::Space)});
  EXPECT_FALSE(u.settings->autostart);
  EXPECT_EQ(u.toast, "Demo mode: nothing was saved.");
#ifndef _WIN32
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "config" / "autostart" / "lanecaster.desktop"));
  if (was != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
#endif
  u.m = model.get();
}

TEST_F(PageTest, ToastLastsFiveSecondsAndTheLatestWins) {
  rules(R"({"rules":[]})");
  frame();
  Say(ui, u, "first", false);
  now += 1;
  Say(ui, u, "second", true);
  EXPECT_EQ(u.toast, "second");
  EXPECT_DOUBLE_EQ(u.toastUntil, ui.Now() + 5);
  // Nothing moves: one wake-up, when the toast starts to fade.
  now = ui.Now() + 1;
  frame();
  frame();
  ASSERT_TRUE(ui.WakeTime());
  EXPECT_DOUBLE_EQ(*ui.WakeTime(), u.toastUntil - 0.25);
}

// The demo's main page as page-shots draws it, in a theme, at half scale.
Image demoPage(std::string_view theme) {
  test::TempDir tmp;
  const std::string stateDir = PathToUtf8(tmp.path() / "state");
  Result<DemoFolder> folder = MakeDemoFolder(false);
  EXPECT_TRUE(folder);
  if (!folder) return {};
  StepClock clock{Time(std::chrono::sys_seconds{std::chrono::seconds(1772445600)})};
  Image img;
  {
    Model m(stateDir, folder->rulesPath, folder->ctl, true,
            ReplayOptions(clock, 20260302, DemoFolder{.dir = stateDir}));
    Replay(m, clock, 120);
    SetTheme(*FindTheme(theme), nullptr, {});
    UiState u;
    u.m = &m;
    u.icons = std::make_unique<IconCache>(
        [] {}, [](const std::string&, int) -> Result<IconPixels> { return Fail(MakeError("no icons here")); });
    std::vector<double> times;
    for (int i = 0; i <= 90; i++) times.push_back(i / 30.0);
    img = uikit::RenderFrames(1120, 690, 0.5f, times, [&](uikit::Ui& ui) { Layout(ui, u); });
  }
  SetTheme(Themes()[0], nullptr, {});
  std::error_code ec;
  std::filesystem::remove_all(PathFromUtf8(folder->dir), ec);
  return img;
}

// The reference frames beside this file (see ExpectMatchesReference).
std::filesystem::path referencePath(std::string_view theme) {
  return std::filesystem::path(LC_TEST_DATA).parent_path() / "unit" / "gui" / ("main_" + ToLower(theme) + ".png");
}

TEST(MainPage, DemoMatchesTheReferenceFrames) {
  for (std::string_view theme : {"Dark", "Light"}) {
    SCOPED_TRACE(theme);
    Image got = demoPage(theme);
    test::ExpectMatchesReference(got, referencePath(theme));
  }
}

}  // namespace
}  // namespace lc::gui
