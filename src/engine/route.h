#pragma once
// The routing decision for one flow, as far as choosing an adapter needs it. The outbound side
// extends this record with the rest of a flow's decision.

#include <string>
#include <vector>

namespace lc::engine {

struct Route {
  std::vector<std::string> Pool{};  // balance over these adapters only (names, any kind)
  bool Fastest = false;             // the adapter with the lowest probe latency (within Pool when given)
};

}  // namespace lc::engine
