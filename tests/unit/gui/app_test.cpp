#include "gui/app.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "gui/demo.h"
#include "support/temp_dir.h"

namespace lc::gui {
namespace {

using namespace std::chrono_literals;

// A demo App on a step clock and a fixed seed, as page-shots makes it.
struct DemoApp {
  explicit DemoApp(const test::TempDir& dir, bool off = false) {
    Options o;
    o.Demo = true;
    o.DemoOff = off;
    o.StateDir = PathToUtf8(dir.path() / "state");
    o.ModelSources = ReplayOptions(clock, 7, DemoFolder{.dir = o.StateDir});
    Result<std::unique_ptr<App>> made = App::New(std::move(o));
    if (!made) ADD_FAILURE() << made.error().message;
    app = std::move(*made);
  }
  StepClock clock{FromLocal(2026, 3, 2, 10, 0)};
  std::unique_ptr<App> app;
};

TEST(App, TheDemoRunsOnTheViewModel) {
  test::TempDir dir;
  DemoApp d(dir);
  App& app = *d.app;
  // The demo's rules live in a folder of the demo's own, which goes with the App.
  const std::filesystem::path demoDir = PathFromUtf8(app.ViewModel().RulesPath()).parent_path();
  EXPECT_EQ(demoDir.filename().string().rfind("lanecaster-demo-", 0), 0u) << demoDir;
  EXPECT_TRUE(app.Hidden()) << "no window yet";
  EXPECT_EQ(app.Speeds(), (std::pair<double, double>{0, 0})) << "the first view is empty";

  Replay(app.ViewModel(), d.clock, 4);
  std::shared_ptr<const View> v = app.Latest();
  ASSERT_TRUE(v->Routing());
  EXPECT_TRUE(v->Demo);
  EXPECT_EQ(v->Apps.size(), 3u);
  EXPECT_GT(v->TotalDown, 0);
  // The tray's tooltip reads the newest view's totals.
  EXPECT_EQ(app.Speeds(), (std::pair<double, double>{v->TotalDown, v->TotalUp}));

  d.app.reset();
  EXPECT_FALSE(std::filesystem::exists(demoDir));
}

TEST(App, TheModelsLoopPublishesViews) {
  test::TempDir dir;
  DemoApp d(dir);
  d.app->StartModel();
  // The demo's switch is on: the loop's first refresh takes a demo record at once.
  for (int i = 0; i < 200 && d.app->Latest()->Apps.empty(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d.app->Latest()->Apps.size(), 3u);
  EXPECT_GT(d.app->Speeds().first, 0);
}

TEST(App, TheDemoCanStartWithRoutingOff) {
  test::TempDir dir;
  DemoApp d(dir, true);
  EXPECT_FALSE(d.app->Routing());
  Replay(d.app->ViewModel(), d.clock, 2);
  EXPECT_FALSE(d.app->Latest()->Routing());
  EXPECT_EQ(d.app->Speeds(), (std::pair<double, double>{0, 0}));
}

TEST(App, TheSameDemoDrawsTheSamePicture) {
  test::TempDir dir;
  auto draw = [&] {
    DemoApp d(dir);
    Replay(d.app->ViewModel(), d.clock, 30);
    const double times[] = {0, 0.5, 1, 2, 3};
    return d.app->Render(WindowWidth, WindowHeight, 1, times);
  };
  const uikit::Image a = draw(), b = draw();
  ASSERT_EQ(a.width, b.width);
  EXPECT_TRUE(a.pixels == b.pixels);
}

}  // namespace
}  // namespace lc::gui
