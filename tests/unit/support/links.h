#pragma once
// Shared pieces of the adapter-table tests: a clock the test moves by hand, adapters to feed the
// scheduler, and the slots' guarded fields for setting up histories.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "links/scheduler.h"

namespace lc::links {

// Tests reach a slot's guarded fields directly; they run on one thread.
struct SlotPeer {
  static SlotGuarded& Of(Slot& sl) { return sl.g; }
};

}  // namespace lc::links

namespace lc::testing {

// A slot's guarded fields, for a test that owns the only thread.
inline links::SlotGuarded& G(links::Slot& sl) { return links::SlotPeer::Of(sl); }
inline links::SlotGuarded& G(const links::SlotPtr& sl) { return links::SlotPeer::Of(*sl); }

// A steady clock that stands still until the test moves it.
struct FakeClock {
  std::shared_ptr<SteadyTime> t = std::make_shared<SteadyTime>(SteadyTime{} + std::chrono::hours(24 * 365 * 50));
  [[nodiscard]] SteadyFunc Func() const {
    return [t = t] { return *t; };
  }
  void Advance(Duration d) const { *t += d; }
};

struct TestNic {
  std::string name{};
  std::string ip4{};  // empty: none
  std::string ip6{};  // empty: none
  nics::Kind kind = nics::Kind::Internet;
  nics::Conn conn = nics::Conn::Ethernet;
  double weight = 1;
  int index = 0;
};

inline nics::Nic MakeNic(const TestNic& s) {
  nics::Nic n;
  n.Name = s.name;
  n.Index = s.index;
  if (!s.ip4.empty()) n.IP = asio::ip::make_address_v4(s.ip4);
  if (!s.ip6.empty()) n.IP6 = asio::ip::make_address_v6(s.ip6);
  n.Kind = s.kind;
  n.Conn = s.conn;
  n.Weight = s.weight;
  return n;
}

// A scheduler on a fake clock with a fixed random seed and no interface counters.
inline links::SchedulerOptions TestOptions(const FakeClock& clock, uint64_t seed = 1) {
  links::SchedulerOptions o;
  o.now = clock.Func();
  o.octets = [](int) { return std::optional<nics::OctetCounts>(); };
  o.probeTargets = {};
  o.seed = seed;
  return o;
}

// The slot with this name, or null.
inline links::SlotPtr Find(const links::Scheduler& s, std::string_view name) {
  for (const links::SlotPtr& sl : s.Slots()) {
    if (sl->Name == name) return sl;
  }
  return nullptr;
}

}  // namespace lc::testing
