#pragma once
// Pickers for a route: the choice a pool or fastest rule makes, as one function that the dialer
// calls again with a growing exclusion set after each failed attempt.

#include <functional>

#include "dial/route.h"
#include "links/scheduler.h"

namespace lc::dial {

// Returns a held slot, or none when no candidate is left.
using Picker = std::function<links::SlotPtr(const links::KeySet& exclude)>;

// The route's pool filter (or, without a pool, the internet filter), with the fastest choice when
// the route asks for it and the balanced choice otherwise. Adapters that are down or cooling are
// never picked. The picker refers to s, which must outlive it.
[[nodiscard]] Picker pickFor(links::Scheduler& s, links::Family f, const Route& r);

}  // namespace lc::dial
