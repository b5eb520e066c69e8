#pragma once
// Demo mode: made-up but lively traffic, so that the window can be seen and shown without routing
// and without administrator rights. The demo lives in a temporary folder of its own (its rules file,
// the window settings, the statistics state) and switches routing with MemCtl, which only pretends.
// While that switch is on, the model takes each status record from DemoData::Next instead of the
// status file; the usage page takes its history from DemoHistory. Nothing touches the network.
//
// The figures follow a demo clock that advances half a unit per record, not real time, plus a
// little noise from a random source. A seeded source and a clock that moves only when told
// (StepClock) make every run give the same records, which is how pictures of the pages are compared.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gui/controller.h"
#include "gui/model.h"
#include "state/status.h"
#include "usage/history.h"

namespace lc::gui {

// The demo's rules file: default adapter WiFi; brave.exe pinned to Ethernet 4 with failover to the
// default, 20 Mbit/s down and 5 up and a 50 GB data cap; steam.exe balanced over WiFi and
// Ethernet 4; curl.exe pinned to WiFi.
inline constexpr std::string_view DemoRules =
    "{\"default_adapter\":\"WiFi\",\"rules\":[{\"exe\":\"brave.exe\",\"adapter\":\"Ethernet 4\",\"failover\":["
    "\"default\"],\"limit_down_mbit\":20,\"limit_up_mbit\":5,\"cap_gb\":50},{\"exe\":\"steam.exe\",\"balance\":["
    "\"WiFi\",\"Ethernet 4\"]},{\"exe\":\"curl.exe\",\"adapter\":\"WiFi\"}]}";

// The demo's folder and what lives in it.
struct DemoFolder {
  std::string dir{};              // a new folder in the temporary folder, named "lanecaster-demo-..."
  std::string rulesPath{};        // rules.json, holding DemoRules
  std::string settingsPath{};     // ui.json (not created)
  std::string telemetryPath{};    // telemetry.json (not created)
  std::shared_ptr<MemCtl> ctl{};  // the demo's routing switch
};

// Makes the demo's folder (readable by this user only where the system has such permissions),
// writes the rules file into it and gives a MemCtl that starts on unless routingOff.
[[nodiscard]] Result<DemoFolder> MakeDemoFolder(bool routingOff);

// Uniform random numbers in [0, 1).
using Uniform = std::function<double()>;
// A source that gives the same numbers for the same seed, on every run and platform.
[[nodiscard]] Uniform SeededUniform(uint64_t seed);

// The demo generator. Not thread-safe: the model calls it under its own lock.
class DemoData {
 public:
  explicit DemoData(Uniform random);

  // The next status record: the six programs' rates, the two adapters' link rates and today's and
  // this month's usage. The first call starts the run at now.
  [[nodiscard]] state::Status Next(Time now);

  // The demo clock: half a unit per record so far.
  [[nodiscard]] double Clock() const { return t_; }

 private:
  struct App {
    std::string name{}, exe{};
    double base = 0;                       // typical download rate, bytes per second
    double up = 0;                         // typical upload rate, bytes per second
    double phase = 0;                      // radians
    std::map<std::string, int64_t> via{};  // open connections per adapter
    int64_t today = 0;                     // today's download before the demo started, bytes
  };
  struct Pair {
    int64_t down = 0, up = 0;
  };

  Uniform random_;
  double t_ = 0;
  std::vector<App> apps_;  // made on the first call
  Time start_{};
  std::map<std::string, Pair> tot_;  // bytes per exe since the start
  std::map<std::string, Pair> ad_;   // bytes per adapter since the start
};

// Thirty days of made-up history up to now's local date: six programs over the two adapters.
[[nodiscard]] usage::History DemoHistory(Time now);

// A clock that stands still until Advance moves it: both a wall clock and a steady clock, moving
// together. Thread-safe.
class StepClock {
 public:
  explicit StepClock(Time start) : ns_(start.time_since_epoch().count()), start_(start) {}

  [[nodiscard]] Time Now() const { return Time(Time::duration(ns_.load(std::memory_order_relaxed))); }
  // The same instant on a steady clock; it reads an hour at start, so that it is never zero.
  [[nodiscard]] SteadyTime Steady() const {
    return SteadyTime(std::chrono::hours(1) + std::chrono::duration_cast<SteadyTime::duration>(Now() - start_));
  }
  void Advance(Duration d) { ns_.fetch_add(std::chrono::duration_cast<Time::duration>(d).count()); }

  // Functions that read this clock, which must outlive them.
  [[nodiscard]] NowFunc Wall() const {
    return [this] { return Now(); };
  }
  [[nodiscard]] SteadyFunc Monotonic() const {
    return [this] { return Steady(); };
  }

 private:
  // Relaxed: the only shared state is this value; readers need no other write ordered with it.
  std::atomic<Time::rep> ns_;
  const Time start_;
};

// Model options under which a demo gives the same views on every run (pictures of the pages): the
// random seed, the step clock for both clocks, and fixed stand-ins for what the model reads while
// the demo switch is off: the two demo adapters as discovery's rows and no usage file (one in the
// demo folder, which stays absent). clock must outlive the model.
[[nodiscard]] ModelOptions ReplayOptions(const StepClock& clock, uint64_t seed, const DemoFolder& folder);

// Moves the clock on by one status period (500 ms) and refreshes, records times: the model then
// holds as many samples as the engine would have written in that time.
void Replay(Model& model, StepClock& clock, int records);

}  // namespace lc::gui
