#include "dial/pick.h"

namespace lc::dial {

Picker pickFor(links::Scheduler& s, links::Family f, const Route& r) {
  links::SlotFilter filter = r.Pool.empty() ? links::Scheduler::internetAllow() : links::Scheduler::poolAllow(r.Pool);
  if (r.Fastest) {
    return [&s, f, filter](const links::KeySet& exclude) { return s.acquireFastest(f, exclude, &filter); };
  }
  return [&s, f, filter](const links::KeySet& exclude) { return s.acquire(f, exclude, &filter); };
}

}  // namespace lc::dial
