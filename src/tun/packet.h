#pragma once
// IP packets as the virtual adapter carries them: reading the headers of IPv4 and IPv6 packets
// with TCP, UDP or ICMP inside, rewriting addresses and ports with incremental checksum updates,
// and building the few packets the packet path answers with itself (UDP replies, TCP resets, echo
// replies, port-unreachable messages). No allocation: packets are read and written in place.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/ip.h"

namespace lc::tun {

inline constexpr uint8_t ProtoICMP = 1;
inline constexpr uint8_t ProtoTCP = 6;
inline constexpr uint8_t ProtoUDP = 17;
inline constexpr uint8_t ProtoICMPv6 = 58;

inline constexpr uint8_t TCPFin = 0x01;
inline constexpr uint8_t TCPSyn = 0x02;
inline constexpr uint8_t TCPRst = 0x04;
inline constexpr uint8_t TCPAck = 0x10;

// One parsed packet: where its parts are. Offsets are from the start of the packet.
struct Packet {
  std::span<std::byte> data;  // the whole packet, as long as its header says
  net::Family family = net::IPv4;
  uint8_t proto = 0;
  size_t l4 = 0;  // start of the TCP, UDP or ICMP header
  net::IP src{}, dst{};
  uint16_t sport = 0, dport = 0;  // TCP and UDP; for ICMP echo, dport holds the type
  uint8_t tcpFlags = 0;
  uint32_t seq = 0;  // TCP
  bool fragment = false;  // IPv4: a fragment (not the whole datagram)

  [[nodiscard]] std::span<std::byte> payload() const;  // after the TCP or UDP header
};

// Reads the headers. False for anything that is not a whole IPv4 or IPv6 packet with a complete
// TCP, UDP or ICMP header (IPv6 extension headers are not followed).
[[nodiscard]] bool Parse(std::span<std::byte> raw, Packet& p);

// The one's-complement sum of data folded to 16 bits (not inverted), plus start.
[[nodiscard]] uint32_t Sum16(std::span<const std::byte> data, uint32_t start = 0);
[[nodiscard]] uint16_t Fold(uint32_t sum);
// The transport checksum of the packet as it stands (pseudo-header included).
[[nodiscard]] uint16_t TransportChecksum(const Packet& p);

// Rewrites the TCP packet's source and destination addresses and ports, updating the IPv4 header
// checksum and the TCP checksum incrementally. The addresses must be of the packet's family. With
// partialChecksum the TCP checksum field holds only the pseudo-header's sum (the system completes
// it over the segment later), so only the addresses' part of it changes.
void RewriteTCP(Packet& p, const net::IP& src, uint16_t sport, const net::IP& dst, uint16_t dport,
                bool partialChecksum = false);

// Builders: each writes a complete packet into out (resized) with correct checksums.
// A UDP datagram from src:sport to dst:dport.
void BuildUDP(std::vector<std::byte>& out, const net::IP& src, uint16_t sport, const net::IP& dst, uint16_t dport,
              std::span<const std::byte> payload);
// The reset that answers TCP segment p (a SYN, or a segment of no known connection).
void BuildReset(std::vector<std::byte>& out, const Packet& p);
// The reply to an IPv4 echo request p.
void BuildEchoReply(std::vector<std::byte>& out, const Packet& p);
// The "destination unreachable, port unreachable" message about packet p (ICMPv4 type 3 code 3,
// or ICMPv6 type 1 code 4), quoting as much of p as fits in the minimum MTU.
void BuildPortUnreachable(std::vector<std::byte>& out, const Packet& p);

}  // namespace lc::tun
