// One refresh of the window's view model with 200 metered programs and 8 adapters: reading and
// decoding status.json, reloading the rules file (unchanged, so not parsed again) and folding it
// all into a view, with 20 or 200 rules. Beside it, reading and decoding the status file alone,
// which is the floor of any refresh, and the deep comparison of two equal views that decides
// whether the window repaints.

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/file.h"
#include "gui/model.h"
#include "policy/rules.h"
#include "state/status.h"

namespace {

using namespace lc;

class OnCtl final : public gui::Controller {
 public:
  bool Routing() const override { return true; }
  Error SetRouting(bool) override { return {}; }
};

const Time kNow = FromLocal(2025, 3, 14, 15, 0);

// A state folder and rules file in a fresh temporary folder, removed at the end.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<gui::Model> model;

  Fixture(int programs, int adapters, int rules) {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / fmt::format("lanecaster-bench-{:x}", rd());
    std::filesystem::create_directories(dir);

    state::Status s{.PID = 1, .Mode = "system-wide", .Since = kNow - std::chrono::hours(1), .Updated = kNow};
    for (int i = 0; i < adapters; i++) {
      s.NICs.push_back(links::SlotStats{.Name = fmt::format("Adapter {}", i),
                                        .Kind = "internet",
                                        .Conn = "ethernet",
                                        .IP = fmt::format("10.0.{}.2", i),
                                        .State = "up",
                                        .Present = true,
                                        .Active = 40,
                                        .LinkIn = 1e6 * i,
                                        .LinkOut = 1e5 * i});
      s.Usage.Adapters.push_back(
          usage::AdapterUsage{.Name = s.NICs.back().Name, .Today = {1 << 30, 1 << 20}, .Month = {1LL << 34, 1 << 28}});
    }
    for (int i = 0; i < programs; i++) {
      const std::string exe = fmt::format("C:\\Program Files\\Vendor {}\\program{}.exe", i, i);
      std::map<std::string, int64_t> via{{fmt::format("Adapter {}", i % adapters), 3},
                                         {fmt::format("Adapter {}", (i + 1) % adapters), 1}};
      s.Apps.push_back(shaping::AppStats{.Name = fmt::format("program{}.exe", i),
                                         .Exe = exe,
                                         .Down = 1000.0 * i,
                                         .Up = 100.0 * i,
                                         .TotalDown = 1 << 24,
                                         .TotalUp = 1 << 20,
                                         .Flows = 4,
                                         .Via = via});
      usage::AppUsage u{.Exe = exe,
                        .Name = s.Apps.back().Name,
                        .Today = {1 << 24, 1 << 20},
                        .Month = {1 << 28, 1 << 24},
                        .TodayVia = {}};
      for (const auto& [name, n] : via) u.TodayVia[name] = {n << 20, n << 16};
      s.Usage.Apps.push_back(std::move(u));
    }
    state::Write(PathToUtf8(dir), s);

    // Every other rule names a running program, by file name; the rest name programs not running.
    policy::File f{.DefaultAdapter = "Adapter 0"};
    for (int i = 0; i < rules; i++) {
      const int program = i % 2 == 0 ? i : programs + i;
      f.Rules.push_back(policy::Rule{
          .Exe = fmt::format("program{}.exe", program), .Adapter = "Adapter 1", .Failover = {"default"}, .CapGB = 10});
    }
    if (Error e = policy::SaveFile(PathToUtf8(dir / "rules.json"), f)) std::abort();

    gui::ModelOptions o{.now = [] { return kNow; },
                        .discover = [] { return std::vector<gui::AdapterRow>{}; },
                        .procs = [] { return std::vector<std::string>{}; },
                        .usagePath = PathToUtf8(dir / "usage.json")};
    model = std::make_unique<gui::Model>(PathToUtf8(dir), PathToUtf8(dir / "rules.json"), std::make_shared<OnCtl>(),
                                         false, o);
    model->Refresh();
  }
  ~Fixture() {
    model.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_Refresh(benchmark::State& state) {
  Fixture f(200, 8, static_cast<int>(state.range(0)));
  for (auto _ : state) f.model->Refresh();
  const auto v = f.model->Latest();
  if (v->Adapters.size() != 8 || v->Apps.empty()) state.SkipWithError("the view is not what was written");
  state.counters["others"] = static_cast<double>(v->Others.size());
}
BENCHMARK(BM_Refresh)->ArgName("rules")->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_StatusReadAlone(benchmark::State& state) {
  Fixture f(200, 8, 20);
  const std::string dir = PathToUtf8(f.dir);
  for (auto _ : state) benchmark::DoNotOptimize(state::Read(dir, kNow));
}
BENCHMARK(BM_StatusReadAlone)->Unit(benchmark::kMicrosecond);

void BM_CompareEqualViews(benchmark::State& state) {
  Fixture f(200, 8, static_cast<int>(state.range(0)));
  const auto a = f.model->Latest();
  f.model->Refresh();
  const auto b = f.model->Latest();
  for (auto _ : state) benchmark::DoNotOptimize(*a == *b);
}
BENCHMARK(BM_CompareEqualViews)->ArgName("rules")->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
