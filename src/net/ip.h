#pragma once
// Addresses as plain data, for records that travel between layers without the socket library: the
// family index of every per-family field, and an IP address value.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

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

// Reads an address literal: IPv4 in dotted decimal (four numbers from 0 to 255, without leading
// zeros) or IPv6 in its text forms (hex groups, one "::", a dotted IPv4 tail; no zone). The same
// answers on every platform, unlike the system's parsers. IPv4-mapped addresses come back in their
// IPv4 form. None for anything else, surrounding spaces included.
[[nodiscard]] std::optional<IP> ParseIP(std::string_view text);

// The IPv4 form of an IPv4-mapped IPv6 address; any other address unchanged.
[[nodiscard]] IP Unmap(const IP& ip);
// 0.0.0.0 or ::.
[[nodiscard]] bool IsUnspecified(const IP& ip);
// 224.0.0.0/4 or ff00::/8.
[[nodiscard]] bool IsMulticast(const IP& ip);

}  // namespace lc::net
