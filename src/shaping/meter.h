#pragma once
// Per-program meters. Every program whose flows the engine places has one AppMeter, keyed by its
// lower-cased executable path: bytes in each direction in total and per adapter, open flows per
// adapter, the rates of the last tick, the program's speed limiters and its data-cap flag. The
// AppRegistry holds the meters; its background task turns counters into rates twice a second, hands
// new bytes to the usage ledger and forgets programs idle for ten minutes.
//
// Lock order: AppRegistry::mu, then AppMeter::vmu. The ledger's mutex is never taken under either:
// new bytes are collected under the registry's lock and handed to the ledger after it. Byte
// counters, flows, active and denied are atomics that flows change without locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "links/scheduler.h"
#include "links/speed.h"
#include "shaping/rate_limit.h"
#include "usage/ledger.h"

namespace lc::shaping {

using links::Speed;
using links::SpeedTable;

// The engine-wide error of a program whose data cap is reached: "data cap reached". The router
// refuses new flows with its text; metered connections return it from every read and write.
inline constexpr std::string_view DataCapMessage = "data cap reached";
inline const Error ErrDataCap = MakeError(std::string(DataCapMessage));
// Whether e (or its innermost cause) is the data-cap error.
[[nodiscard]] bool IsDataCap(const Error& e);

// The display name of traffic whose program is not known.
inline constexpr std::string_view Unidentified = "(unidentified)";

inline constexpr Duration MeterTick = std::chrono::milliseconds(500);  // the registry's tick period
inline constexpr Duration MeterHideAfter = std::chrono::seconds(120);  // idle meters leave snapshots
inline constexpr Duration MeterDropAfter = std::chrono::seconds(600);  // idle meters leave the registry

// A meter's display name for an executable path: "(unidentified)" for an empty path; else the last
// element of the application bundle that contains it, if any; else the path's last element, with
// backslashes and slashes both separators and trailing separators ignored.
[[nodiscard]] std::string DisplayName(std::string_view exe);

// A program's traffic and caps on one adapter.
struct AdBytes {
  explicit AdBytes(std::string adapter) : Adapter(std::move(adapter)) {}

  const std::string Adapter;  // the adapter name as first asked for
  // Relaxed: statistics added to by flows; nothing else is published through them.
  std::atomic<int64_t> in{0};
  std::atomic<int64_t> out{0};
  LimiterRef limIn;   // the program's receive cap on this adapter, or none
  LimiterRef limOut;  // ... send cap
  // Guarded by AppRegistry::mu (collecting runs only under it): in and out when last collected for
  // the ledger.
  int64_t lastIn = 0;
  int64_t lastOut = 0;
};
using AdBytesPtr = std::shared_ptr<AdBytes>;

// One program's meter. Shared by the registry and the flows that use it.
class AppMeter {
 public:
  AppMeter(std::string name, std::string exe) : Name(std::move(name)), Exe(std::move(exe)) {}
  AppMeter(const AppMeter&) = delete;
  AppMeter& operator=(const AppMeter&) = delete;

  const std::string Name;  // display name
  const std::string Exe;   // the executable path as first given; empty for unidentified traffic

  // Relaxed: statistics; the tick and snapshots read them without ordering anything else.
  std::atomic<int64_t> in{0};      // bytes received since the meter was created
  std::atomic<int64_t> out{0};     // bytes sent
  std::atomic<int64_t> flows{0};   // flows open now
  std::atomic<int64_t> active{0};  // last activity, nanoseconds on the steady clock
  LimiterRef limIn;                // the program's own receive cap, or none
  LimiterRef limOut;               // ... send cap

  // The program's own caps in bytes per second (0: none).
  void SetLimits(double down, double up);
  // The program's caps per adapter (Mbit/s); adapters missing from the table, or without a cap in
  // it, lose theirs. An empty table removes them all.
  void SetAdapterLimits(const SpeedTable& table);

  void SetDenied(bool on) { denied.store(on, std::memory_order_relaxed); }
  // Relaxed: a flag read on its own; a flow that misses a fresh change sees it at its next operation.
  [[nodiscard]] bool Denied() const { return denied.load(std::memory_order_relaxed); }

  // Counts a flow in on the adapter, and out again.
  void attach(std::string_view adapter);
  void detach(std::string_view adapter);

  // The per-adapter record, found ignoring case or created under this name.
  [[nodiscard]] AdBytesPtr adapter(std::string_view name);
  // The per-adapter record if there is one.
  [[nodiscard]] AdBytesPtr findAdapter(std::string_view name) const;
  // A copy of the open flows per adapter.
  [[nodiscard]] std::map<std::string, int64_t> Via() const;

 private:
  friend class AppRegistry;

  AdBytesPtr findLocked(std::string_view name) const;  // vmu held

  std::atomic<bool> denied{false};

  mutable std::mutex vmu;  // guards via and ad
  std::map<std::string, int64_t, std::less<>> via;
  std::vector<AdBytesPtr> ad;

  // Written only by the registry's tick, under AppRegistry::mu.
  int64_t lastIn = 0, lastOut = 0;
  double rateIn = 0, rateOut = 0;
};
using AppMeterPtr = std::shared_ptr<AppMeter>;

// One snapshot row.
struct AppStats {
  std::string Name;
  std::string Exe;
  double Down = 0;  // bytes per second over the last tick
  double Up = 0;
  int64_t TotalDown = 0;
  int64_t TotalUp = 0;
  int64_t Flows = 0;
  std::map<std::string, int64_t> Via;  // open flows per adapter; empty when there are none

  friend bool operator==(const AppStats&, const AppStats&) = default;
};

struct RegistryOptions {
  // Where the background task runs; none: nothing ticks on its own and the owner calls Tick.
  std::optional<asio::any_io_executor> executor;
  SteadyFunc now;  // empty: SteadyNow
  Duration tickPeriod = MeterTick;
};

// The process's meters. Thread-safe; none of its operations needs a running executor.
class AppRegistry {
 public:
  explicit AppRegistry(RegistryOptions opts = {});
  // Stops the background task (it ends at its next wake-up without touching the registry).
  ~AppRegistry();
  AppRegistry(const AppRegistry&) = delete;
  AppRegistry& operator=(const AppRegistry&) = delete;

  // The program's meter, created when needed; the first call starts the background task.
  [[nodiscard]] AppMeterPtr For(std::string_view exe);
  // Meters with open flows or recent traffic, in no particular order.
  [[nodiscard]] std::vector<AppStats> Snapshot() const;
  // Runs action on every meter, with no registry lock held.
  void Each(const std::function<void(AppMeter&)>& action) const;
  void SetLedger(std::shared_ptr<usage::Ledger> ledger);
  // Records pending bytes into the ledger and writes it; the ledger's error, if any.
  [[nodiscard]] Error Flush();
  // The last Flush as the process ends: a failure is logged, since nothing will try again.
  void SaveAtExit();
  // The ledger's report; an empty one without a ledger.
  [[nodiscard]] usage::Report UsageReport() const;

  // One background tick at the clock's now: rates over the time since the previous tick (or the
  // registry's start), activity, ledger recording and dropping of idle meters.
  void Tick();

 private:
  struct Task;

  // New bytes of one program on one adapter, on their way to the ledger.
  struct Addition {
    AppMeterPtr meter;
    AdBytesPtr rec;
    int64_t down = 0, up = 0;
  };
  // mu held: the bytes each adapter record of m gained since the last collection (none without a
  // ledger, so that they wait for one).
  void collect(const AppMeterPtr& m, std::vector<Addition>& adds);
  // Without mu: hands the additions to the ledger.
  static void hand(usage::Ledger* l, const std::vector<Addition>& adds);
  // The background task: Tick every period until the registry is gone or the executor stops.
  static asio::awaitable<void> run(std::shared_ptr<Task> task, Duration period);

  const SteadyFunc now_;
  const std::optional<asio::any_io_executor> executor_;
  const Duration period_;

  mutable std::mutex mu;
  std::unordered_map<std::string, AppMeterPtr> by;  // guarded by mu; keyed by the lower-cased exe
  std::shared_ptr<usage::Ledger> ledger;            // guarded by mu
  SteadyTime prevTick;                              // guarded by mu
  std::once_flag started;
  std::shared_ptr<Task> task;  // shared with the tick coroutine
};

}  // namespace lc::shaping
