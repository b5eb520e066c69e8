#pragma once
// Slots: everything the engine knows about one usable adapter, kept by the Scheduler across
// re-scans. A slot is shared (SlotPtr): connections keep theirs after a re-scan removed it from the
// table, and give it back with ReleaseFor when they close.
//
// Two kinds of fields live here. Atomics (addresses, connection and byte counters, probe flags,
// latency, the speed cap) are read and changed without any lock by the data path, the probes and the
// caps, so that moving data never takes the scheduler's mutex. Every other mutable field is guarded
// by the owning Scheduler's mutex; they are private to the Scheduler, which hands out copies
// (Scheduler::Inspect).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "base/clock.h"
#include "links/speed.h"
#include "net/ip.h"
#include "nics/nics.h"

namespace lc::links {

using net::Family;
using net::IPv4;
using net::IPv6;

// A slot's view of one family's link.
enum class LinkState : uint8_t {
  Checking = 0,    // not yet probed since the slot appeared or its address changed
  Up = 1,          // the last probe reached the internet, or the adapter is not of the internet kind
  NoInternet = 2,  // the last probe failed
};
// "checking", "up", "no internet".
[[nodiscard]] std::string_view LinkStateString(LinkState s);

// A slot's current source addresses, replaced whole when one changes.
struct SlotAddr {
  std::optional<asio::ip::address_v4> ip4;
  std::optional<asio::ip::address_v6> ip6;
};

// One tracked connection's activity. Connections that moved no data for a while do not count as
// load in automatic mode.
struct FlowActivity {
  // Bytes moved in either direction; added to by the connection. Relaxed: a counter that the tick
  // compares with its previous reading; nothing else is ordered by it.
  std::atomic<int64_t> bytes{0};
  int64_t last = 0;  // guarded by Scheduler::mu: bytes at the previous tick
  Duration idle{0};  // guarded by Scheduler::mu: time since bytes last changed
};
using FlowPtr = std::shared_ptr<FlowActivity>;

// The clock of pacing buckets and limiters: the steady clock, so that a change of the wall clock
// never stalls or bursts paced traffic.
[[nodiscard]] inline SteadyTime PacingNow() { return SteadyNow(); }

// One direction's pacing bucket of an adapter cap. The pacing itself (taking tokens) belongs to the
// rate limiting module; here the bucket is only built.
struct Bucket {
  std::mutex mu;      // guards the fields below; never held across a sleep
  double rate = 0;    // bytes per second
  double burst = 0;   // bytes
  double tokens = 0;  // bytes; negative for a debt
  SteadyTime last;    // the time up to which tokens is accounted, on the pacing clock
};

// A full bucket for rate r bytes per second: burst the larger of 16384 and 0.05 × r.
[[nodiscard]] std::unique_ptr<Bucket> newBucket(double rate, SteadyTime now);

// The pacing step for rate r bytes per second: 5 ms of traffic, from 16 KiB to 1 MiB, whole bytes.
[[nodiscard]] int64_t PacingStep(double rate);

// An adapter's speed cap, published whole and never changed in place (the buckets' own state
// changes under their own mutexes).
struct LimitPair {
  std::unique_ptr<Bucket> in;   // received bytes, or none
  std::unique_ptr<Bucket> out;  // sent bytes, or none
  Speed speed;                  // what it was built from, shown in snapshots
  int64_t chunkIn = 0;          // pacing step per direction, 0 without a bucket
  int64_t chunkOut = 0;
};

// 1 Mbit/s in bytes per second.
inline constexpr double BytesPerMbit = 125000;

// The fields of a slot that the owning Scheduler's mutex guards.
struct SlotGuarded {
  nics::Kind kind = nics::Kind::Internet;
  nics::Conn conn = nics::Conn::Ethernet;
  std::array<double, 2> weight{1, 1};
  bool present = false;
  std::array<bool, 2> hasIP{};  // the slot's addr has an address of the family; changed together with it
  std::array<LinkState, 2> state{LinkState::Checking, LinkState::Checking};
  std::array<SteadyTime, 2> lastProbe{};  // zero: never probed
  std::array<SteadyTime, 2> downUntil{};  // zero: no cool-down
  std::array<Duration, 2> suspect{};      // a cool-down owed if the running probe fails; zero: none
  std::array<int64_t, 2> lastIn{}, lastOut{};
  std::array<double, 2> rateIn{}, rateOut{};         // bytes per second during the previous tick
  std::array<double, 2> peak{};                      // smoothed capacity estimate, bytes per second
  std::array<std::unordered_set<FlowPtr>, 2> flows;  // tracked connections
  std::array<size_t, 2> idleFlows{};                 // how many of flows were idle for 2 s or more at the last tick
  uint64_t linkIn = 0, linkOut = 0;                  // the interface's octet counters at the previous tick
  double linkRateIn = 0, linkRateOut = 0;
  bool linkPrimed = false;  // linkIn/linkOut hold a reading

  // Whether the slot has an address of the family (a copy of addr's shape, so that choices do not
  // load the shared pointer for every candidate).
  [[nodiscard]] bool hasAddr(Family f) const { return hasIP[f]; }
  // Present, an address of the family, and of the internet kind.
  [[nodiscard]] bool balanced(Family f) const;
  // In a failure cool-down at now.
  [[nodiscard]] bool cooling(Family f, SteadyTime now) const { return now < downUntil[f]; }
};

struct Slot {
  Slot(std::string name, int index);
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Never change after creation.
  const std::string Name;  // adapter name
  const std::string key;   // matching key for re-scans: the adapter name as discovered

  // The interface index. An adapter that comes back under its name (a tether or dial-up link
  // reconnected) may have a new one, which a re-scan stores; read without the lock.
  std::atomic<int> Index;

  // Lock-free fields. Counters use relaxed order: they are statistics and loads, and nothing else is
  // published through them.
  std::atomic<std::shared_ptr<const SlotAddr>> addr;
  std::atomic<int64_t> active{0};                       // connections and sockets held now, both families
  std::atomic<int64_t> total{0};                        // handed out ever
  std::atomic<int64_t> failed{0};                       // failures recorded by Fail
  std::array<std::atomic<int64_t>, 2> actF{};           // active per family
  std::array<std::atomic<int64_t>, 2> bytesIn{};        // received per family since creation
  std::array<std::atomic<int64_t>, 2> bytesOut{};       // sent per family
  std::array<std::atomic<bool>, 2> probing{};           // a probe of that family is running
  std::array<std::atomic<int64_t>, 2> rtt{};            // smoothed probe latency, ns; 0 before the first success
  std::atomic<std::shared_ptr<const LimitPair>> limit;  // the adapter's cap, or none

  // The current address of a family, or none. Lock-free.
  [[nodiscard]] std::optional<asio::ip::address> ip(Family f) const;

  // Publishes a fresh cap (down and up in Mbit/s; 0 and 0 removes it). Every call builds new, full
  // buckets, even when the cap is unchanged; now is a reading of the pacing clock. Lock-free.
  void setLimit(double down, double up, SteadyTime now);

  // Folds a successful probe's latency (ns) into rtt: the first sample as is, then (3 × old + new) / 4.
  // Lock-free; only the one running probe of a family writes it.
  void noteRTT(Family f, int64_t sample);

 private:
  friend class Scheduler;
  friend struct SlotPeer;  // tests set up histories directly

  SlotGuarded g;  // guarded by Scheduler::mu
};
using SlotPtr = std::shared_ptr<Slot>;

}  // namespace lc::links
