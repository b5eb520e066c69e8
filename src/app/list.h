#pragma once
// The list command's output.

#include <string>

#include "nics/nics.h"

namespace lc::app {

// "No usable adapters found." when nothing is usable, a "USE" line per usable adapter and a
// "skip" line per rejected one, in discovery order.
[[nodiscard]] std::string listText(const nics::Discovery& d);

}  // namespace lc::app
