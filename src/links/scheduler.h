#pragma once
// The Scheduler: the engine's table of adapters. Each usable adapter that discovery reports becomes
// a Slot, kept across re-scans. The scheduler merges re-scans into the table, records probe results
// and failures, chooses a slot for every new flow, keeps link health current (probes and the
// one-second tick) and takes snapshots for the status file.
//
// Locking: one mutex, mu, guards the slot table, the auto flag, the limits table and every non-atomic
// Slot field. No other lock is taken while it is held, and no system call is made under it (clock
// readings and interface counters are taken before locking). The data path touches only the slots'
// atomics. (The slots' atomic shared pointers are loaded under mu only by Update and Snapshot; the
// library implements them with a brief internal spin on the pointer itself, which never waits for
// mu, so it cannot deadlock.)

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/clock.h"
#include "links/probe_targets.h"
#include "links/slot.h"
#include "links/speed.h"
#include "links/stats.h"
#include "nics/nics.h"

namespace lc::links {

// Link-health timing and thresholds.
inline constexpr Duration ProbePeriod = std::chrono::seconds(1);   // probe loop
inline constexpr Duration ProbeTimeout = std::chrono::seconds(2);  // connect timeout per target
inline constexpr Duration ReprobeUp = std::chrono::seconds(15);    // re-probe interval when "up"
inline constexpr Duration ReprobeDown = std::chrono::seconds(4);   // ... when "no internet"
inline constexpr Duration IdleAfter = std::chrono::seconds(2);     // a tracked flow stops counting as load
inline constexpr double BusyRate = 50000;                          // bytes per second that make a family busy
inline constexpr double BusyShare = 0.05;                          // ... and the share of the estimate they must reach
inline constexpr double RiseSeconds = 2;                           // estimate time constant when traffic exceeds it
inline constexpr double FallSeconds = 30;                          // ... and when it is busy but below it
inline constexpr double QuietDrift = 1.03;                         // per-tick growth of a quiet adapter's estimate
inline constexpr double QuietCeiling = 0.5;                        // ... up to this share of the best estimate
inline constexpr double MinAutoWeight = 0.05;                      // smallest automatic weight

// Slot keys a choice must skip (adapters already tried for this flow).
using KeySet = std::set<std::string, std::less<>>;
// A choice's filter: adapters that are not down ("no internet") or cooling for the family, and
// either of the internet kind (an empty pool) or named in the pool (ignoring case, any kind).
struct SlotFilter {
  std::vector<std::string> pool;
};
// Reads an interface's octet counters (nics::Octets in production).
using OctetsFunc = std::function<std::optional<nics::OctetCounts>(int index)>;
// Per-adapter speed caps by adapter name.
using SpeedTable = std::map<std::string, Speed>;
// The cap of the first entry whose name matches ignoring case; null when there is none.
[[nodiscard]] const Speed* CapFor(const SpeedTable& table, std::string_view name);

// A due probe: a slot and a family.
struct ProbeJob {
  SlotPtr slot;
  Family fam = IPv4;
};

// The error of choosing an adapter by name.
struct UnavailableError {
  std::string Adapter;  // the name as requested
  std::string Why;
  // "adapter %q unavailable: %s".
  [[nodiscard]] std::string Message() const;
  operator Error() const { return MakeError(Message()); }  // NOLINT: used as a plain error
};

struct SchedulerOptions {
  SteadyFunc now;     // empty: SteadyNow
  OctetsFunc octets;  // empty: nics::Octets
  ProbeTargets probeTargets = DefaultProbeTargets();
  std::optional<uint64_t> seed;  // random tie-breaks; none: seeded by the system
};

class Scheduler {
 public:
  // No slots, auto weights off, no limits.
  explicit Scheduler(SchedulerOptions opts = {});
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- Table (scheduler.cpp)

  // Merges one discovery: known names keep their slot (an address change resets that family's
  // state, estimate and cool-down), new names get a slot, absent slots without connections go.
  void Update(const std::vector<nics::Nic>& nics);
  // Replaces the adapter caps with the table's entries that have a name and a cap in some direction,
  // and gives every slot a fresh cap: the first entry whose name matches the slot's ignoring case,
  // or none. Slots created later take theirs from the same table. Every call builds new, full
  // buckets, even for an unchanged cap.
  void SetLimits(const SpeedTable& table);
  // Weights from measured capacity (true) or from discovery (false); applied by the next tick or
  // update.
  void SetAuto(bool on);
  [[nodiscard]] bool Auto() const;
  // A probe's result: reachable makes the family "up" and ends its cool-down; else "no internet".
  void SetState(Slot& sl, Family f, bool reachable);
  // A failure that points at the adapter: cool-down for the family until now + cooldown.
  void Fail(Slot& sl, Family f, Duration cooldown);
  // A failure that only hints at the adapter (a remote "network unreachable", a time-out): counted
  // at once; an internet adapter is probed at once (on ex, unless a probe of the family runs
  // already), and the cool-down follows only when that probe fails. Other adapters are never
  // probed: they get no cool-down.
  void Suspect(const SlotPtr& sl, Family f, Duration cooldown, const asio::any_io_executor& ex);
  // Starts tracking a connection's activity on the slot; untrack ends it.
  [[nodiscard]] FlowPtr track(Slot& sl, Family f);
  void untrack(Slot& sl, Family f, const FlowPtr& activity);
  // Gives back a slot obtained from a choice. Lock-free.
  static void ReleaseFor(Slot& sl, Family f);
  // One row per slot, in slot order.
  [[nodiscard]] std::vector<SlotStats> Snapshot() const;
  // Interface octet totals of present slots that have a reading, by adapter name.
  [[nodiscard]] std::map<std::string, nics::OctetCounts> LinkTotals() const;
  // The slots in table order.
  [[nodiscard]] std::vector<SlotPtr> Slots() const;
  // A copy of a slot's guarded fields, taken under the lock.
  [[nodiscard]] SlotGuarded Inspect(const Slot& sl) const;

  // ---- Choice (choice.cpp). Every choice counts the slot as held (active, actF, total); the holder
  // gives it back once with ReleaseFor.

  // Whether a choice could give another slot than those excluded: any present slot with an address
  // of the family that the filter allows (without one: any internet adapter, whatever its state).
  [[nodiscard]] bool HasOther(Family f, const KeySet& exclude, const SlotFilter* filter = nullptr) const;
  // Balanced choice: candidates in tiers up, checking, down; a random start within the tier and the
  // strictly lowest (load + 1) / weight. Without a filter only internet adapters are candidates.
  [[nodiscard]] SlotPtr acquire(Family f, const KeySet& exclude, const SlotFilter* filter = nullptr);
  // The candidate with the lowest latency (unmeasured counts as 1 s), then the fewest held, then
  // the first.
  [[nodiscard]] SlotPtr acquireFastest(Family f, const KeySet& exclude, const SlotFilter* filter = nullptr);
  // The present slot with this name (ignoring case), whatever its kind, unless it cannot carry f.
  [[nodiscard]] std::expected<SlotPtr, UnavailableError> AcquireNamed(Family f, std::string_view name);
  // The automatic default adapter's name (PreferredDefault over the slots), or empty.
  [[nodiscard]] std::string AutoDefault() const;
  // Over present internet slots: some can carry IPv6; and every one that can carry IPv4 can also
  // carry IPv6 (and some can).
  [[nodiscard]] bool V6Usable() const;
  [[nodiscard]] bool V6CoversAll() const;

  // Filters for pickers: internet adapters that are not down or cooling; or adapters named in the
  // pool (ignoring case, any kind) that are not down or cooling.
  [[nodiscard]] static SlotFilter internetAllow() { return SlotFilter{}; }
  [[nodiscard]] static SlotFilter poolAllow(std::vector<std::string> names) { return SlotFilter{std::move(names)}; }

  // ---- Link health (health.cpp, probe.cpp)

  // Every second, until stop is requested (or the coroutine is cancelled): starts one probe task per
  // due job on the same executor. Probes still running after it returns finish on their own within
  // the connect timeouts; the scheduler must outlive the executor's pending work.
  asio::awaitable<void> RunProbes(std::stop_token stop);
  // The probe jobs due now; marks them probing. Non-internet adapters are set "up" instead.
  [[nodiscard]] std::vector<ProbeJob> probeDue();
  // One job: probe, record the result, clear the probing flag (also when the task is destroyed).
  asio::awaitable<void> runProbe(ProbeJob job);
  // Connects to the family's targets in order from the slot's address and interface; true at the
  // first success (noting the latency). Takes no lock.
  asio::awaitable<bool> probe(SlotPtr sl, Family f);
  // Rates, idleness, capacity estimates and (in auto mode) weights for an elapsed time e.
  void Tick(Duration e);

  // The scheduler's clock.
  [[nodiscard]] SteadyTime now() const { return now_(); }

 private:
  SlotPtr take(const SlotPtr& sl, Family f);             // counts a chosen slot as held
  void coolDown(Slot& sl, Family f, Duration cooldown);  // Fail without counting
  double load(const Slot& sl, Family f) const;           // needs mu: the load the balanced choice weighs
  // Needs mu: whether the filter allows the slot for f at now.
  static bool allows(const SlotFilter& filter, const Slot& sl, Family f, SteadyTime now);

  const SteadyFunc now_;
  const OctetsFunc octets_;
  const ProbeTargets targets_;

  mutable std::mutex mu;
  std::vector<SlotPtr> slots;  // guarded by mu; order of first discovery
  bool autoWeights = false;    // guarded by mu; the `auto` flag
  SpeedTable limits;           // guarded by mu; per-adapter caps applied to new slots
  std::mt19937_64 rng;         // guarded by mu; random start of the balanced choice
  std::vector<int8_t> tierOf;  // guarded by mu; the balanced choice's scratch space
};

}  // namespace lc::links
