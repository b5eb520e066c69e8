#pragma once
// The routing decision for one flow: which adapters may carry it and what happens when they fail.
// The per-app router makes one for every captured flow; the balancer follows it. Plain data: it
// names the program's meter but does not need it defined.

#include <memory>
#include <string>
#include <vector>

#include "net/ip.h"

namespace lc::shaping {
class AppMeter;
}  // namespace lc::shaping

namespace lc::dial {

// What a route does when every adapter it allows has failed.
enum class OnDown : int {
  Refuse = 0,  // refuse the flow
  Merge = 1,   // fall back to balancing over all internet adapters
};

struct Route {
  std::shared_ptr<shaping::AppMeter> Meter{};  // the program's meter, or none; the flow is metered for it
  std::vector<std::string> Pool{};             // balance over these adapters only (names, any kind)
  std::string Adapter{};                       // the pinned adapter's name
  bool Fastest = false;                        // the adapter with the lowest probe latency (within Pool when given)
  std::vector<net::IP> DNS{};                  // replacement DNS servers for flows to port 53 (the capture side's)
  std::string Deny{};                          // when not empty, refuse the flow with this text
  std::vector<std::string> Failover{};         // tried in order after Adapter
  dial::OnDown OnDown = OnDown::Refuse;
};

// Adapter, then the Failover names, in order.
[[nodiscard]] inline std::vector<std::string> chain(const Route& r) {
  std::vector<std::string> out;
  out.reserve(1 + r.Failover.size());
  out.push_back(r.Adapter);
  out.insert(out.end(), r.Failover.begin(), r.Failover.end());
  return out;
}

}  // namespace lc::dial
