#include "links/stats.h"

#include <fmt/format.h>

#include "base/text.h"

namespace lc::links {

namespace {

// Left-aligned in a field of width characters (not bytes), as adapter names may be non-ASCII.
std::string padRight(std::string_view s, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeUtf8(s.substr(i));
    i += n > 0 ? n : 1;
    chars++;
  }
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

std::string formatNICs(const std::vector<SlotStats>& stats) {
  std::string out;
  for (const SlotStats& st : stats) {
    std::string limit = Limits(st.Limit) ? "  limit " + String(st.Limit) : "";
    out += fmt::format(
        "{} v4 {} v6 {} link down {:6.1f} up {:5.1f} Mbit/s  via Lanecaster {:6.1f}  active {:3d}  total {:5d}  w "
        "{:.2f}/{:.2f}  failed {}{}{}\n",
        padRight(st.Name, 14), padRight(st.State, 11), padRight(st.State6, 11), st.LinkIn * 8 / 1000000,
        st.LinkOut * 8 / 1000000, (st.RateIn + st.RateOut) * 8 / 1000000, st.Active, st.Total, st.Weight, st.Weight6,
        st.Failed, limit, st.Present ? "" : " (gone)");
  }
  return out;
}

}  // namespace lc::links
