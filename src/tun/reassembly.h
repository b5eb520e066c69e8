#pragma once
// Reassembly of IP fragments. A program that sends a datagram larger than the adapter's MTU has its
// system cut it into fragments (IPv4 fragments, or IPv6 fragment headers); the packet path puts
// them back together before it handles the datagram, as the far end would.
//
// Datagrams in progress are keyed by family, addresses, protocol and identification. Each holds its
// pieces by offset; a piece that overlaps another makes the whole datagram refused (a
// reassembly whose parts disagree cannot be trusted), and so does a datagram that would be longer
// than an IP packet can be. A datagram not complete within the time limit is dropped. Memory is
// bounded: beyond the byte budget or the number of datagrams, the oldest datagram in progress is
// dropped first.
//
// Not thread-safe: the packet reader owns it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "tun/packet.h"

namespace lc::tun {

struct ReassemblyLimits {
  size_t maxBytes = 4u << 20;  // fragment bytes held at once
  size_t maxDatagrams = 256;   // datagrams in progress at once
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Reassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Adds fragment p (Parse said p.fragment). True when it completed its datagram: out then holds the
  // whole packet (its IPv4 header without fragment fields, or its IPv6 header chain without the
  // fragment header), ready for Parse.
  [[nodiscard]] bool Add(const Packet& p, Clock::time_point now, std::vector<std::byte>& out);
  // Drops datagrams older than the time limit.
  void Sweep(Clock::time_point now);

  // Datagrams given up: overlapping or oversized pieces, the time limit, the memory bound.
  [[nodiscard]] uint64_t Failed() const { return failed_; }
  [[nodiscard]] size_t InProgress() const { return byKey_.size(); }
  [[nodiscard]] size_t Bytes() const { return bytes_; }

 private:
  struct Key {
    net::Family family = net::IPv4;
    uint8_t proto = 0;
    uint32_t id = 0;
    net::IP src{}, dst{};
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Datagram {
    Key key;
    Clock::time_point started;
    std::vector<std::byte> header;                    // the first fragment's headers, without the fragment header
    std::map<size_t, std::vector<std::byte>> pieces;  // by offset in the payload
    size_t have = 0;                                  // payload bytes held
    size_t total = 0;                                 // the payload's length, once the last piece came
    bool lastSeen = false;
  };
  using Order = std::list<Datagram>;  // oldest first

  void drop(Order::iterator it);

  const ReassemblyLimits limits_;
  Order order_;
  std::unordered_map<Key, Order::iterator, KeyHash> byKey_;
  size_t bytes_ = 0;
  uint64_t failed_ = 0;
};

}  // namespace lc::tun
