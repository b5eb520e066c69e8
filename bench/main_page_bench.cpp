// Full frames of the demo's main page: the view model fed a minute of demo records on a fixed seed
// and clock, then the whole page (header, adapter cards, applications with their curves and bars)
// laid out, rasterised and composited into a 1120 x 690 dp frame at scale 1 and 2, on the calling
// thread (one core). Reports milliseconds per frame and frames per second; caches (glyphs, logo)
// are warm after the first frame, as in a running window.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/file.h"
#include "frame_counters.h"
#include "gui/demo.h"
#include "gui/palette.h"
#include "gui/ui.h"
#include "uikit/window.h"

namespace {

using namespace lc;

void mainPageFrame(benchmark::State& state) {
  const float scale = float(state.range(0));
  Result<gui::DemoFolder> folder = gui::MakeDemoFolder(false);
  if (!folder) {
    state.SkipWithError(folder.error().message.c_str());
    return;
  }
  const std::string stateDir = PathToUtf8(PathFromUtf8(folder->dir) / "state");
  gui::StepClock clock{Time(std::chrono::sys_seconds{std::chrono::seconds(1772445600)})};
  {
    gui::Model model(stateDir, folder->rulesPath, folder->ctl, true,
                     gui::ReplayOptions(clock, 20260302, gui::DemoFolder{.dir = stateDir}));
    gui::Replay(model, clock, 120);
    gui::SetTheme(gui::Themes()[size_t(state.range(1))], nullptr, {});
    gui::UiState u;
    u.m = &model;
    uikit::Image image(int(1120 * scale), int(690 * scale));
    uikit::Text text;
    uikit::MemoryClipboard clipboard;
    uikit::Ui ui(text, clipboard);
    double now = 1;
    for (auto _ : state) {
      uikit::Canvas canvas(image, scale);
      ui.BeginFrame(canvas, {}, now);
      gui::Layout(ui, u);
      ui.EndFrame();
      now += 1.0 / 60;  // figures ease and the pulse moves, as they would
      benchmark::DoNotOptimize(image.pixels.data());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(PathFromUtf8(folder->dir), ec);
  FrameCounters(state);
}

BENCHMARK(mainPageFrame)
    ->ArgNames({"scale", "light"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
