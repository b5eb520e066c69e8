#include "gui/view.h"

#include "base/text.h"
#include "nics/nics.h"

namespace lc::gui {

links::Speed View::AdapterLimit(std::string_view name) const {
  for (const auto& [n, speed] : AdapterLimits) {
    if (EqualFold(n, name)) return speed;
  }
  return {};
}

void View::SettleDefault() {
  if (!Default.empty()) return;
  std::vector<nics::Candidate> candidates;
  candidates.reserve(Adapters.size());
  for (const AdapterRow& a : Adapters) {
    nics::Candidate c{.Name = a.Name, .Kind = nics::ParseKind(a.Kind)};
    // The medium as text; any other text counts as ethernet, a VPN always as virtual.
    c.Conn = c.Kind == nics::Kind::Virtual ? nics::Conn::Virtual : nics::ParseConn(a.Conn);
    c.Up = a.Present && a.State != "no internet";
    candidates.push_back(std::move(c));
  }
  std::string name = nics::PreferredDefault(candidates);
  if (name.empty()) return;
  Default = std::move(name);
  DefaultAuto = true;
}

}  // namespace lc::gui
