#include "nics/nics.h"

namespace lc::nics {

// Discovery proper is being written; until then nothing is found.
Result<Discovery> DiscoverNicsDetailed(const std::vector<std::string>&, const Weights&) {
  return Fail(MakeError("adapter discovery is not built yet"));
}

Result<std::vector<Nic>> DiscoverNics(const std::vector<std::string>& include, const Weights& weights) {
  auto d = DiscoverNicsDetailed(include, weights);
  if (!d) return Fail(d.error());
  return std::move(d->usable);
}

}  // namespace lc::nics
