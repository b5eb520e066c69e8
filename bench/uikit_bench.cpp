// Full gallery frames: the whole scene laid out, rasterised and composited into a 1120 x 690 dp
// frame at scale 1 and 2, on the calling thread (one core). Reports milliseconds per frame and
// frames per second; the glyph cache is warm after the first frame, as in a running window.

#include <benchmark/benchmark.h>

#include "frame_counters.h"

#include "uikit/gallery/scene.h"

namespace {

using namespace lc::uikit;

void galleryFrame(benchmark::State& state) {
  float scale = float(state.range(0));
  Image image(int(1120 * scale), int(690 * scale));
  Text text;
  MemoryClipboard clipboard;
  Ui ui(text, clipboard);
  GalleryState gallery;
  gallery.palette = state.range(1) ? LightPalette() : DarkPalette();
  double now = 0.8;
  for (auto _ : state) {
    Canvas canvas(image, scale);
    ui.BeginFrame(canvas, {}, now);
    DrawGallery(ui, gallery);
    ui.EndFrame();
    now += 1.0 / 60;  // the animated widgets move, as they would
    benchmark::DoNotOptimize(image.pixels.data());
  }
  FrameCounters(state);
}

BENCHMARK(galleryFrame)
    ->ArgNames({"scale", "light"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
