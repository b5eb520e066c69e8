#pragma once
// Addresses as plain data, for records that travel between layers without the socket library: the
// family index of every per-family field, and an IP address value.

#include <array>
#include <cstdint>

namespace lc::net {

// An address family: every per-family field is an array of two indexed by it.
using Family = int;
inline constexpr Family IPv4 = 0;
inline constexpr Family IPv6 = 1;

// An IP address. IPv4 addresses (also those given in IPv4-mapped IPv6 form) are held in their
// 4-byte form, so that equal addresses compare equal.
struct IP {
  std::array<uint8_t, 16> bytes{};  // network order; an IPv4 address in the first four
  Family family = IPv4;

  friend bool operator==(const IP&, const IP&) = default;
};

}  // namespace lc::net
