// page-shots: renders the window headless in demo mode, each page in each theme, to PNG files, for
// looking at and reviewing the pages.
//   page-shots --out DIR [--scale S]
// writes into DIR the main page at 1120 x 690 dp in both themes (main-dark.png, main-light.png),
// 860 dp wide (main-narrow.png), with routing off (main-off.png) and with no programs chosen yet
// (main-empty.png); the rule editor for a new rule (editor-new-*.png) and for the demo's rule
// with speed and data caps, tall enough to show all its items (editor-*.png); the settings
// (settings-*.png); the usage page for each period (usage-<period>-*.png).
//
// The pictures show what the view model makes of the demo: a minute of demo records, on a clock
// that moves only between records and a random source with a fixed seed, then frames a thirtieth
// of a second apart until the eased figures have settled. Two runs give the same pictures.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/value_text.h"
#include "gui/app.h"
#include "gui/demo.h"
#include "uikit/png.h"

namespace {

using namespace lc;

constexpr std::string_view Usage = "usage: page-shots --out DIR [--scale S]\n";

struct Options {
  std::string out;
  float scale = 1;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return Fail(MakeError(fmt::format("{}: missing value", flag)));
    std::string_view value = argv[++i];
    if (flag == "--out") {
      o.out = value;
    } else if (flag == "--scale") {
      Result<double> v = ParseFloat(value);
      if (!v || !(*v >= 0.5 && *v <= 4)) {
        return Fail(MakeError(fmt::format("--scale: \"{}\" is not a number from 0.5 to 4", value)));
      }
      o.scale = float(*v);
    } else {
      return Fail(MakeError(fmt::format("unknown option {}", flag)));
    }
  }
  if (o.out.empty()) return Fail(MakeError("--out is required"));
  return o;
}

// The demo's random seed and the clock's start (2026-03-02 10:00 UTC): fixed, so that shots repeat.
constexpr uint64_t Seed = 20260302;
constexpr std::chrono::sys_seconds Start{std::chrono::seconds(1772445600)};
// Demo records before the shot: a minute, the length of the curves.
constexpr int Records = 120;

// One picture: the demo in a theme, at a width, with routing on or off, with the demo's rules or
// none.
struct Shot {
  std::string_view file;
  std::string_view theme = "Dark";
  float width = gui::WindowWidth;
  bool off = false;
  bool empty = false;
  std::string_view select = "";      // the panel or page open at launch
  float height = gui::WindowHeight;  // taller for the panels, so that all their items show
};

Error shot(const Options& o, const Shot& s) {
  gui::StepClock clock{Time(Start)};
  gui::Options go;
  go.Demo = true;
  go.DemoOff = s.off;
  go.Theme = std::string(s.theme);
  go.Select = std::string(s.select);
  go.Version = LC_VERSION;
  go.StateDir = PathToUtf8(PathFromUtf8(o.out) / ".state");
  // Nothing to read while the demo routes; the usage file the model would read with the demo switched
  // off is one that stays absent.
  go.ModelSources = gui::ReplayOptions(clock, Seed, gui::DemoFolder{.dir = go.StateDir});
  Result<std::unique_ptr<gui::App>> app = gui::App::New(std::move(go));
  if (!app) return app.error();
  if (s.empty) {
    if (Error e = WriteFileAtomic(PathFromUtf8((*app)->ViewModel().RulesPath()), "{\"rules\":[]}\n")) return e;
  }
  gui::Replay((*app)->ViewModel(), clock, Records);
  std::vector<double> times;
  for (int i = 0; i <= 90; i++) times.push_back(i / 30.0);
  uikit::Image img = (*app)->Render(s.width, s.height, o.scale, times);
  return uikit::WritePng(img, PathFromUtf8(o.out) / std::string(s.file));
}

}  // namespace

int main(int argc, char** argv) {
  Result<Options> opts = parse(argc, argv);
  if (!opts) {
    fmt::print(stderr, "page-shots: {}\n{}", opts.error().message, Usage);
    return 2;
  }
  if (Error e = MakeDirs(PathFromUtf8(opts->out))) {
    fmt::print(stderr, "page-shots: {}\n", e.message);
    return 1;
  }
  const Shot shots[] = {
      {.file = "main-dark.png"},
      {.file = "main-light.png", .theme = "Light"},
      {.file = "main-narrow.png", .width = 860},
      {.file = "main-off.png", .off = true},
      {.file = "main-empty.png", .empty = true},
      {.file = "editor-new-dark.png", .select = "+"},
      {.file = "editor-new-light.png", .theme = "Light", .select = "+"},
      {.file = "editor-dark.png", .select = "brave.exe", .height = 1780},
      {.file = "editor-light.png", .theme = "Light", .select = "brave.exe", .height = 1780},
      {.file = "settings-dark.png", .select = "settings", .height = 900},
      {.file = "settings-light.png", .theme = "Light", .select = "settings", .height = 900},
      {.file = "usage-today-dark.png", .select = "usage:today"},
      {.file = "usage-7d-dark.png", .select = "usage:7d"},
      {.file = "usage-30d-dark.png", .select = "usage:30d"},
      {.file = "usage-month-dark.png", .select = "usage:month"},
      {.file = "usage-all-dark.png", .select = "usage:all"},
      {.file = "usage-today-light.png", .theme = "Light", .select = "usage:today"},
      {.file = "usage-7d-light.png", .theme = "Light", .select = "usage:7d"},
      {.file = "usage-30d-light.png", .theme = "Light", .select = "usage:30d"},
      {.file = "usage-month-light.png", .theme = "Light", .select = "usage:month"},
      {.file = "usage-all-light.png", .theme = "Light", .select = "usage:all"},
  };
  for (const Shot& s : shots) {
    if (Error e = shot(*opts, s)) {
      fmt::print(stderr, "page-shots: {}\n", e.message);
      return 1;
    }
  }
  return 0;
}
