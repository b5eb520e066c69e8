#pragma once
// Engine start-up: turns the common options into a running engine (scheduler, balancer and their
// background loops) and the statistics block that the loops and the status command print.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/common.h"
#include "app/pprof.h"
#include "app/runtime.h"
#include "base/clock.h"
#include "dial/balancer.h"
#include "links/probe_targets.h"
#include "links/scheduler.h"
#include "nics/nics.h"
#include "shaping/meter.h"
#include "state/status.h"

namespace lc::app {

// The current mode text ("system-wide"), or empty while nothing is to be published.
using ModeFunc = std::function<std::string()>;

// What the status writer publishes every 500 ms while the mode text is not empty.
struct StatusTick {
  std::string mode;
  Time since;    // when the engine started
  Time updated;  // this tick
  const links::Scheduler& s;
  const dial::Balancer& b;
  const shaping::AppRegistry* meters;  // the program meters, when the mode has them
};
// Writes the status file; runs on the blocking pool.
using StatusWriter = std::function<void(const StatusTick&)>;

// What boot uses from outside, replaceable by tests.
struct BootDeps {
  // Adapter discovery with the common flags; empty: NicsDetailed.
  std::function<Result<nics::Discovery>(const CommonFlags&)> discover;
  // The status writer's output; none: the status file in the state folder (state::Write).
  StatusWriter status;
  // The wall clock of the status file's times; empty: SystemNow. (The engine's schedules run on the
  // steady clock.)
  NowFunc now;
  // Where the probes connect; empty: ProbeTargetsFromEnv (the built-in targets unless the
  // environment names others).
  std::function<Result<links::ProbeTargets>()> probeTargets;
  // The program meters of a mode that routes by rules; none in the SOCKS5 mode. Shown on the
  // diagnostic pages and handed to the status writer.
  std::shared_ptr<shaping::AppRegistry> meters;
  // The status writer's period (tests shorten it).
  Duration statusPeriod = std::chrono::milliseconds(500);
};

// A running engine. The background loops keep the scheduler alive; the balancer refers to it.
struct Engine {
  std::shared_ptr<links::Scheduler> scheduler;
  std::shared_ptr<dial::Balancer> balancer;
  std::shared_ptr<DiagServer> pprof;  // none without -pprof
  Time started;
};

// The status file's record of one tick of the status writer.
[[nodiscard]] state::Status MakeStatus(const StatusTick& t);

// Checks the engine options, opens the diagnostic pages, discovers the adapters, builds the
// scheduler and the balancer, prints the adapters, and starts the probe, re-scan, tick, status and
// statistics loops on rt. The loops run until the runtime stops.
[[nodiscard]] Result<Engine> boot(const CommonFlags& c, Runtime& rt, ModeFunc mode, BootDeps deps = {});

}  // namespace lc::app
