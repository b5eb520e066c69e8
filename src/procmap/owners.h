#pragma once
// Socket owner tables: (local address, local port) to the owner token the OS gives (the PID on
// Windows, the socket's inode on Linux), and the parsing of Windows' owner table buffers.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

namespace lc::procmap {

// A table key. Every address is kept in its 16-byte IPv6 form: an IPv4 address as its mapped form
// (::ffff:a.b.c.d), so a mapped address and the plain one are the same key, and both any-addresses
// (0.0.0.0 and ::) as ::. Scope identifiers are not part of a key. The port is in host order.
struct Key {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;

  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const;
};

[[nodiscard]] Key MakeKey(const asio::ip::address& addr, uint16_t port);
// From raw address bytes in network order (4 or 16 of them).
[[nodiscard]] Key MakeKey(std::span<const uint8_t> addr, uint16_t port);
// The any-address with this port.
[[nodiscard]] Key AnyKey(uint16_t port);

using OwnerTable = std::unordered_map<Key, uint64_t, KeyHash>;

struct OwnerTables {
  OwnerTable tcp;
  OwnerTable udp;
};

// The four Windows owner tables.
enum class WinTable { Tcp4, Tcp6, Udp4, Udp6 };

// Reads a GetExtendedTcpTable / GetExtendedUdpTable buffer (TCP_TABLE_OWNER_PID_ALL,
// UDP_TABLE_OWNER_PID) into a table: a 32-bit little-endian row count, then fixed-size rows.
// Reading stops at the count or at the first row that would run past the buffer. Rows with PID 0
// and TCP rows in TIME_WAIT are skipped; a later row with the same key replaces an earlier one.
void ReadWinRows(std::span<const uint8_t> buf, WinTable table, OwnerTable& into);

// Calls a Windows table function with a buffer of 65536 bytes, growing it on
// ERROR_INSUFFICIENT_BUFFER to the reported size plus a quarter; gives up after 6 calls or on any
// other error and then returns an empty buffer. call(buffer, &size) returns the Win32 error code.
[[nodiscard]] std::vector<uint8_t> FetchWinTable(const std::function<uint32_t(uint8_t*, uint32_t*)>& call);

}  // namespace lc::procmap
