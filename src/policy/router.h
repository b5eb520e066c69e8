#pragma once
// The per-app router: for every captured flow it finds the owning program, gives the flow to that
// program's meter, matches the program against the current rule set, applies the rule's speed caps
// and data-cap state to the meter, and returns the Route the balancer follows.
//
// Around that it keeps the rules live and the caps current:
// - the watcher (every second) re-reads the rules file; a changed file that validates replaces the
//   set whole and is applied to every meter at once, one that does not is logged once and the
//   previous set stays;
// - the maintainer (every two seconds) decides from the usage report which rules have used up their
//   data cap (refreshCaps: one count per rule, so several programs under one rule share it) and
//   applies every rule to every running program's meter (syncMeters);
// - the file's per-adapter caps go to a callback (the scheduler's) whenever they change.
// No data-cap state exists until the first maintainer pass, so nobody is denied before it.
//
// Thread safety: Route may run on many threads at once. The set and the cap state are published
// whole and read as copies of a reference; mu guards only the route log times, the adapter-caps callback
// and what it was last given, and the automatic default, and nothing is called under it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "dial/flow.h"
#include "dial/route.h"
#include "policy/rules.h"
#include "procmap/procmap.h"
#include "shaping/meter.h"

namespace lc::policy {

inline constexpr Duration WatchEvery = std::chrono::seconds(1);
inline constexpr Duration MaintainEvery = std::chrono::seconds(2);
// A route log line for one program and where-text is written at most once per this.
inline constexpr Duration RouteLogEvery = std::chrono::seconds(1);

// The process that owns the local end (address, port) of a TCP (true) or UDP flow; none when it
// cannot be found.
using LookupFunc = std::function<std::optional<procmap::Proc>(bool tcp, const net::IP& addr, uint16_t port)>;
// Takes one whole log line (ending in a line break).
using LogFunc = std::function<void(std::string_view line)>;
// Receives the file's per-adapter caps when they change; an empty table clears them.
using LimitsFunc = std::function<void(const SpeedTable& caps)>;
// The scheduler's automatic default adapter; empty for none.
using AutoFunc = std::function<std::string()>;

struct RouterOptions {
  std::string path;                                // the rules file
  LogFunc logf;                                    // empty: the process's log printer
  std::shared_ptr<shaping::AppRegistry> meters{};  // required
  LookupFunc lookup;                               // required
  SteadyFunc now;                                  // the route log's clock; empty: SteadyNow
  // Where the watcher and the maintainer run; none: nothing runs on its own and the owner calls
  // Watch and Maintain. The watcher reads a file, so this is the blocking pool's executor.
  std::optional<asio::any_io_executor> executor{};
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  // Loads the rules file (a missing one is an empty set; any other failure is the error), logs
  // "per-app routing: N rule(s) from <path>" and starts the watcher and the maintainer. They run
  // until the executor stops; they hold no reference that keeps the router alive.
  [[nodiscard]] static Result<std::shared_ptr<Router>> Open(RouterOptions opts);

  // The route of a flow: looks up its process (which may block for up to about 100 ms; not on a
  // network thread), then RouteFor.
  [[nodiscard]] dial::Route Route(const dial::Flow& flow);
  // The route of a flow whose process was looked up already (none: not found). Does not block.
  [[nodiscard]] dial::Route RouteFor(const dial::Flow& flow, const std::optional<procmap::Proc>& proc);

  // Registers the callback for the file's per-adapter caps and forgets what was sent before: a set
  // with caps is sent at once, one without is not.
  void OnAdapterLimits(LimitsFunc fn);
  // Sets the automatic default: it stands for "default" in backup lists when the file names no
  // default adapter.
  void SetAuto(AutoFunc fn);

  // The current rule set.
  [[nodiscard]] std::shared_ptr<const Set> Current() const { return set_.load(); }

  // One watcher tick: re-reads the file and applies it when its text changed.
  void Watch();
  // One maintainer pass: refreshCaps, then syncMeters.
  void Maintain();

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

 private:
  // Which rules of one set have used up their data cap.
  struct CapState {
    std::shared_ptr<const Set> set;
    std::vector<bool> over;  // one per rule of set, in rule order
  };

  Router(RouterOptions opts, std::shared_ptr<const Set> set, std::optional<std::string> text);

  void refreshCaps();
  void syncMeters();
  void syncAdapterLimits(const Set& set);
  // Applies rule i of set to the meter: program caps, per-adapter caps, denial. Returns whether
  // the rule's data cap is used up.
  bool apply(const Set& set, size_t i, shaping::AppMeter& m) const;
  static void clear(shaping::AppMeter& m);
  void logRoute(const procmap::Proc& proc, const dial::Flow& flow, const Rule& rule);
  void log(std::string_view line) const;

  static asio::awaitable<void> loop(std::weak_ptr<Router> self, Duration period, void (Router::*step)());

  const std::string path_;
  const LogFunc logf_;
  const std::shared_ptr<shaping::AppRegistry> meters_;
  const LookupFunc lookup_;
  const SteadyFunc now_;

  // A value replaced whole while other threads take copies of it. A mutex held for a pointer copy
  // rather than std::atomic<std::shared_ptr>: libstdc++ 12's load gives that type's internal lock
  // back with relaxed order, so its read of the pointer is not ordered before the next store.
  template <class T>
  class Shared {
   public:
    explicit Shared(std::shared_ptr<const T> v = nullptr) : v_(std::move(v)) {}
    [[nodiscard]] std::shared_ptr<const T> load() const {
      std::lock_guard lock(mu_);
      return v_;
    }
    void store(std::shared_ptr<const T> v) {
      {
        std::lock_guard lock(mu_);
        v_.swap(v);
      }
      // The old value, now in v, is released here, outside the lock.
    }

   private:
    mutable std::mutex mu_;
    std::shared_ptr<const T> v_;  // guarded by mu_
  };

  Shared<Set> set_;        // replaced whole by the watcher
  Shared<CapState> caps_;  // none until the first refreshCaps

  std::mutex watchMu_;               // one watcher tick at a time
  std::optional<std::string> seen_;  // guarded by watchMu_: the text the watcher saw last

  mutable std::mutex mu_;
  std::map<std::string, SteadyTime> lastLog_;  // guarded by mu_; never pruned: one per program and where-text
  LimitsFunc limitsFn_;                        // guarded by mu_
  SpeedTable sent_;                            // guarded by mu_; what limitsFn_ was last given
  AutoFunc auto_;                              // guarded by mu_
};

}  // namespace lc::policy
