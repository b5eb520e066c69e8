#pragma once
// The view model: the one place where the window learns what the engine knows. A background loop
// (Run) gathers everything the window shows and folds it into one immutable View, published
// through a shared pointer under a small lock; the window thread reads the newest view once per frame (Latest) and
// draws from it. The sources:
//
//   - the routing switch, through the Controller (without one, a fresh status file means on);
//   - the status file the routing side writes twice a second: adapters, per-program meters, today's
//     and this month's usage; in demo mode the demo generator instead;
//   - the rules file, re-read each refresh and parsed again only when its text changed; a file that
//     does not read or validate leaves the last good rules in force;
//   - while there is no status record: adapter discovery (at most every 3 s) and usage.json (at
//     most every 5 s);
//   - the running programs (at most every 3 s), so that a rule's program shows as open before it
//     has routed anything.
//
// Every program row, every adapter and the machine's total keep the last 120 samples of their
// rates, one per new status record. The model also owns the window's three writes to the rules
// file (the rule list, the default adapter, the per-adapter limits), which validate and save
// through the same writer as the `limit` command, then reload and publish at once.
//
// Threads: Run on its own thread; the window thread calls Latest each frame and the writes; the
// slow sources (discovery, the process list, usage.json) are read with no lock held, so a write on
// the window thread waits for at most one fold of a refresh, never for the system.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gui/controller.h"
#include "gui/history.h"
#include "gui/view.h"
#include "policy/rules.h"
#include "state/status.h"
#include "usage/ledger.h"

namespace lc::gui {

class DemoData;

// The adapters as discovery lists them now: one row per usable adapter, in discovery order, with
// its name, address, kind and medium, present, and no rates. No rows when discovery fails.
[[nodiscard]] std::vector<AdapterRow> DiscoverAdapters();

// What the model reads besides its files; tests and the page pictures replace them.
struct ModelOptions {
  NowFunc now{};        // wall clock (status freshness, usage days, demo records); empty: SystemNow
  SteadyFunc steady{};  // how often the slow sources are read; empty: SteadyNow
  // Adapter discovery; empty: DiscoverAdapters.
  std::function<std::vector<AdapterRow>()> discover{};
  // The executable paths of the running programs; empty: the system's list (never in demo mode).
  std::function<std::vector<std::string>()> procs{};
  // usage.json; empty: beside the default rules file.
  std::string usagePath{};
  // The demo generator's random seed; none: a random one.
  std::optional<uint64_t> demoSeed{};
  // The refresh loop's pace while the window is shown and while it is hidden.
  Duration shownEvery = std::chrono::milliseconds(250);
  Duration hiddenEvery = std::chrono::seconds(2);
};

class Model {
 public:
  // A model of the state folder and the rules file. ctl switches routing; it may be null, and then
  // a fresh status file is what says routing is on. The first view is empty (only Demo set) until
  // the first refresh. Run must have returned before the model is destroyed.
  Model(std::string stateDir, std::string rulesPath, std::shared_ptr<Controller> ctl, bool demo,
        ModelOptions opts = {});
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Asks the window for a new frame; called after a refresh that changed the view. Any thread.
  void SetInvalidate(std::function<void()> invalidate);
  // True while there is no window or it is not visible: the loop then slows down. Any thread.
  void SetHidden(std::function<bool()> hidden);

  // Makes the loop refresh at once; never waits. Wake-ups while one is pending are merged.
  void Wake();
  // The refresh loop, until stop is requested: refresh, ask for a frame when the view changed, wait
  // (shownEvery, hiddenEvery while hidden, or until woken).
  void Run(std::stop_token stop);
  // One refresh, reading every due source; what Run does each round.
  void Refresh();

  // The newest view; never null, never changed after it was published. Never waits for a refresh.
  [[nodiscard]] std::shared_ptr<const View> Latest() const {
    std::lock_guard<std::mutex> lock(curMu_);
    return cur_;
  }

  // Whether routing is on now.
  [[nodiscard]] bool Routing() const;

  // The window's writes. Each validates and saves the rules file through the rules file's writer,
  // then reloads and publishes a new view before it returns. On failure the file and the view stay
  // as they were and the writer's error is returned unchanged. Window thread.
  //
  // The rule list, keeping the file's default adapter and per-adapter limits.
  [[nodiscard]] Error SaveRules(std::vector<policy::Rule> rules);
  // The default adapter; empty clears it.
  [[nodiscard]] Error SetDefault(std::string_view name);
  // Per-adapter limits: each given entry replaces the file's entry of that name (any case), an
  // entry of zeros removes it, and limits of adapters not given stay.
  [[nodiscard]] Error SetAdapterLimits(const policy::SpeedTable& limits);

  [[nodiscard]] const std::shared_ptr<Controller>& Ctl() const { return ctl_; }
  [[nodiscard]] bool Demo() const { return demo_; }
  [[nodiscard]] const std::string& StateDir() const { return dir_; }
  [[nodiscard]] const std::string& RulesPath() const { return rulesPath_; }
  // usage.json, which the usage page reads for its history.
  [[nodiscard]] const std::string& UsagePath() const { return usagePath_; }
  // The wall clock the model reads (the usage page takes its days from it).
  [[nodiscard]] Time Now() const { return now_(); }

 private:
  struct Sources;

  // A refresh: fetch reads the slow sources when due (the loop); the window thread's refresh after
  // a write folds what is stored.
  void refresh(bool fetch);
  void refreshLocked(bool routing, std::optional<state::Status> status, Sources& src);  // mu_ held
  void reloadRulesLocked();                                                             // mu_ held
  std::optional<size_t> matchLocked(const std::string& exe);                            // mu_ held
  Error written(Error e);
  // Makes v the newest view; the one it replaces is let go outside the lock.
  void publish(std::shared_ptr<const View> v) {
    std::lock_guard<std::mutex> lock(curMu_);
    cur_.swap(v);
  }

  const std::string dir_;
  const std::string rulesPath_;
  const std::string usagePath_;
  const bool demo_;
  const std::shared_ptr<Controller> ctl_;
  const NowFunc now_;
  const SteadyFunc steady_;
  const std::function<std::vector<AdapterRow>()> discover_;
  const std::function<std::vector<std::string>()> procs_;  // null in demo mode
  const Duration shownEvery_, hiddenEvery_;

  // The newest view. A mutex held only to copy the pointer rather than std::atomic<shared_ptr>,
  // whose lock bit inside the pointer the thread sanitizer cannot see.
  mutable std::mutex curMu_;
  std::shared_ptr<const View> cur_;

  std::mutex cbMu_;  // guards the two callbacks
  std::function<void()> invalidate_;
  std::function<bool()> hidden_;

  std::mutex wakeMu_;  // guards woken_
  std::condition_variable_any wakeCv_;
  bool woken_ = false;

  std::mutex fetchMu_;  // one fetch of the slow sources at a time; never taken by the window thread

  // Lock order: fetchMu_, then mu_. mu_ guards everything below; it is never held while a slow
  // source is read.
  std::mutex mu_;
  // The slow sources as last read, and when (none: never).
  std::shared_ptr<const std::vector<AdapterRow>> disc_;
  std::optional<SteadyTime> discAt_;
  std::shared_ptr<const std::vector<std::string>> open_;
  std::optional<SteadyTime> procAt_;
  std::shared_ptr<const usage::Report> usageRep_;
  std::optional<SteadyTime> usageAt_;

  std::map<std::string, History> hist_;    // rule row key to its history
  std::map<std::string, History> adHist_;  // lower-cased adapter name to its history
  History net_;                            // the machine's total
  Time lastStatus_{};                      // the newest status record sampled

  Ref<std::vector<policy::Rule>> rules_;                            // the last good rules, in file order
  std::shared_ptr<const policy::Set> rulesSet_;                     // their validated set; null before the first load
  std::optional<std::string> rulesRaw_;                             // the file's text at the last load; none: missing
  bool rulesForce_ = false;                                         // reload even if the text is unchanged
  std::string rulesError_;                                          // why the file on disk is not in force
  std::unordered_map<std::string, std::optional<size_t>> matches_;  // exe to rule index, for rulesSet_

  std::unique_ptr<DemoData> demoState_;  // demo mode only
};

}  // namespace lc::gui
