#pragma once
// Shared pieces of the engine tests: a clock the test moves by hand and adapters to feed the
// scheduler.

#include <chrono>
#include <memory>
#include <string>

#include "engine/scheduler.h"

namespace lc::engine::testing {

// A clock that stands still until the test moves it.
struct FakeClock {
  std::shared_ptr<Time> t = std::make_shared<Time>(Time{} + std::chrono::hours(24 * 365 * 50));
  [[nodiscard]] NowFunc Func() const {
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
inline SchedulerOptions TestOptions(const FakeClock& clock, uint64_t seed = 1) {
  SchedulerOptions o;
  o.now = clock.Func();
  o.octets = [](int) { return std::optional<nics::OctetCounts>(); };
  o.probeTargets = {};
  o.seed = seed;
  return o;
}

// The slot with this name, or null.
inline SlotPtr Find(const Scheduler& s, std::string_view name) {
  for (const SlotPtr& sl : s.Slots()) {
    if (sl->Name == name) return sl;
  }
  return nullptr;
}

}  // namespace lc::engine::testing
