// uikit-gallery: draws the toolkit's gallery scene in a window, or headless into a PNG file.
//   uikit-gallery [--png out.png] [--width W] [--height H] [--scale S] [--theme Dark|Light]
//                 [--frames N]

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/file.h"
#include "uikit/gallery/scene.h"
#include "uikit/png.h"
#include "uikit/window.h"

namespace {

using namespace lc;
using namespace lc::uikit;

constexpr std::string_view Usage =
    "usage: uikit-gallery [--png out.png] [--width W] [--height H] [--scale S] [--theme Dark|Light] [--frames N]\n";

struct Options {
  std::string png;
  float width = 1120, height = 690, scale = 1;
  std::string theme = "Dark";
  int frames = 0;
};

Result<float> number(std::string_view flag, std::string_view text, float lo, float hi) {
  float v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || !(v >= lo && v <= hi)) {
    return Fail(MakeError(fmt::format("{}: \"{}\" is not a number from {} to {}", flag, text, lo, hi)));
  }
  return v;
}

Result<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return Fail(MakeError(fmt::format("{}: missing value", flag)));
    std::string_view value = argv[++i];
    Result<float> v = 0.0f;
    if (flag == "--png") {
      o.png = value;
    } else if (flag == "--theme") {
      if (value != "Dark" && value != "Light")
        return Fail(MakeError(fmt::format("--theme: \"{}\" is not Dark or Light", value)));
      o.theme = value;
    } else if (flag == "--width") {
      if (!(v = number(flag, value, 64, 8192))) return Fail(v.error());
      o.width = *v;
    } else if (flag == "--height") {
      if (!(v = number(flag, value, 64, 8192))) return Fail(v.error());
      o.height = *v;
    } else if (flag == "--scale") {
      if (!(v = number(flag, value, 0.5f, 4))) return Fail(v.error());
      o.scale = *v;
    } else if (flag == "--frames") {
      if (!(v = number(flag, value, 1, 1000000))) return Fail(v.error());
      o.frames = int(*v);
    } else {
      return Fail(MakeError(fmt::format("unknown option {}", flag)));
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Result<Options> opts = parse(argc, argv);
  if (!opts) {
    fmt::print(stderr, "uikit-gallery: {}\n{}", opts.error().message, Usage);
    return 2;
  }
  GalleryState state;
  state.palette = opts->theme == "Light" ? LightPalette() : DarkPalette();
  if (!opts->png.empty()) {
    // A fixed time, so the animated widgets come out the same on every run.
    Image img = RenderFrame(opts->width, opts->height, opts->scale, 0.8, [&](Ui& ui) { DrawGallery(ui, state); });
    if (Error e = WritePng(img, PathFromUtf8(opts->png))) {
      fmt::print(stderr, "uikit-gallery: {}\n", e.message);
      return 1;
    }
    return 0;
  }
  state.pinnedTooltip = false;
  WindowOptions wo;
  wo.title = "uikit gallery";
  wo.width = opts->width;
  wo.height = opts->height;
  wo.minWidth = 640;
  wo.minHeight = 480;
  wo.maxFrames = opts->frames;
  WindowEvents events;
  uint64_t frames = 0;
  events.frame = [&](Ui& ui) {
    DrawGallery(ui, state);
    ++frames;
  };
  events.destroyed = [&] { fmt::print("uikit-gallery: window closed after {} frames\n", frames); };
  Result<std::unique_ptr<Window>> window = OpenWindow(wo, std::move(events));
  if (!window) {
    fmt::print(stderr, "uikit-gallery: {}\n", window.error().message);
    return 1;
  }
  if (Error e = (*window)->Run()) {
    fmt::print(stderr, "uikit-gallery: {}\n", e.message);
    return 1;
  }
  return 0;
}
