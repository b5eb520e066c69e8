#pragma once
// IP packets as the virtual adapter carries them: reading the headers of IPv4 and IPv6 packets
// with TCP, UDP or ICMP inside (IPv6 extension headers are walked), rewriting addresses and ports
// with incremental checksum updates, building the few packets the packet path answers with itself
// (UDP replies, TCP resets, echo replies, destination-unreachable messages), and cutting a packet
// that is larger than the adapter's MTU into fragments. Parsing and rewriting work in place.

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
// IPv6 extension headers that Parse walks past.
inline constexpr uint8_t ExtHopByHop = 0;
inline constexpr uint8_t ExtRouting = 43;
inline constexpr uint8_t ExtFragment = 44;
inline constexpr uint8_t ExtAuth = 51;
inline constexpr uint8_t ExtDestOptions = 60;

// ICMP message types the packet path reads or writes.
inline constexpr uint8_t ICMPEchoRequest = 8;
inline constexpr uint8_t ICMPEchoReply = 0;
inline constexpr uint8_t ICMPv6EchoRequest = 128;
inline constexpr uint8_t ICMPv6EchoReply = 129;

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
  // A fragment (not the whole datagram): no transport header is read. For IPv6, fragHeader is
  // where its fragment header starts and proto is the protocol of the whole datagram.
  bool fragment = false;
  bool moreFragments = false;
  uint32_t fragID = 0;
  size_t fragOffset = 0;  // in bytes, from the start of the datagram's payload
  size_t fragHeader = 0;  // IPv6 only

  [[nodiscard]] std::span<std::byte> payload() const;  // after the TCP or UDP header
};

// Reads the headers. False for anything that is not a whole IPv4 or IPv6 packet with a complete
// TCP, UDP or ICMP header, or a fragment of one. IPv6 extension headers (hop-by-hop, routing,
// destination options, authentication, fragment) are walked; l4 is where the transport header
// starts.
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
// The reply to an IPv4 echo request p (ICMPv4 type 8); false, with out untouched, for anything
// else.
[[nodiscard]] bool BuildEchoReply(std::vector<std::byte>& out, const Packet& p);
// The reply to an ICMPv6 echo request p (type 128); false, with out untouched, for anything else.
[[nodiscard]] bool BuildEcho6Reply(std::vector<std::byte>& out, const Packet& p);

// Why a destination cannot be reached, as a program's system reports it: network unreachable
// (ENETUNREACH), host unreachable (EHOSTUNREACH), port unreachable (ECONNREFUSED).
enum class Unreachable : uint8_t { Network, Host, Port };
// The "destination unreachable" message about packet p, from p's destination (ICMPv4 type 3 with
// code 0, 1 or 3; ICMPv6 type 1 with code 0, 3 or 4), quoting as much of p as fits in the minimum
// MTU.
void BuildUnreachable(std::vector<std::byte>& out, const Packet& p, Unreachable why);

// Cuts a whole IPv4 or IPv6 packet that is longer than mtu into fragments of at most mtu bytes
// each (IPv4: the header repeated with offsets; IPv6: a fragment header after the fixed header),
// appended to out. A packet that fits, or one that cannot be cut (an IPv4 packet marked "don't
// fragment"), is appended whole. id numbers the fragments of one datagram.
void Fragment(std::span<const std::byte> pkt, size_t mtu, uint32_t id, std::vector<std::vector<std::byte>>& out);

}  // namespace lc::tun
