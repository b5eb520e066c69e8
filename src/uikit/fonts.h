#pragma once
// The Inter faces built into the program.

#include <cstdint>
#include <span>

namespace lc::uikit {

enum class Weight { Regular, Medium, SemiBold, Bold };

// The OpenType file of the weight, as built in.
[[nodiscard]] std::span<const uint8_t> InterFont(Weight w);

}  // namespace lc::uikit
