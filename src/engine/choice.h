#pragma once
// Pickers for a route: the choice a pool or fastest rule makes, as one function that the dialer
// calls again with a growing exclusion set after each failed attempt.

#include <functional>

#include "engine/route.h"
#include "engine/scheduler.h"

namespace lc::engine {

// Returns a held slot, or none when no candidate is left.
using Picker = std::function<SlotPtr(const KeySet& exclude)>;

// The route's pool filter (or, without a pool, the internet filter), with the fastest choice when
// the route asks for it and the balanced choice otherwise. Adapters that are down or cooling are
// never picked. The picker refers to s, which must outlive it.
[[nodiscard]] Picker pickFor(Scheduler& s, Family f, const Route& r);

}  // namespace lc::engine
