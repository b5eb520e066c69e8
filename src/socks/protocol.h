#pragma once
// The SOCKS5 exchange as bytes (RFC 1928, CONNECT without authentication), parsed without any I/O
// so that the server reads exactly what it needs and every input can be checked in isolation:
//
//   client greeting   05 NMETHODS METHODS...      (NMETHODS > 0)
//   method choice     05 00 (no authentication) or 05 FF (none acceptable, then close)
//   client request    05 CMD 00 ATYP ADDR PORT    (ATYP 1: 4 bytes; 3: length byte > 0 and a
//                                                  name; 4: 16 bytes)
//   reply             05 REP 00 01 00 00 00 00 00 00

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lc::socks {

// SOCKS5 reply codes beyond the dial failures'.
inline constexpr uint8_t RepSucceeded = 0;
inline constexpr uint8_t RepHostUnreachable = 4;
inline constexpr uint8_t RepCommandNotSupported = 7;
inline constexpr uint8_t RepAddressTypeNotSupported = 8;

// What a parse of the bytes so far found.
enum class Parse {
  NeedMore,   // a complete message needs `need` bytes in all
  Done,       // the message is complete and takes `size` bytes
  Refuse,     // answer with the reply code `refuse`, then close
  Malformed,  // close without a reply
};

struct Greeting {
  Parse status = Parse::NeedMore;
  size_t need = 2;
  size_t size = 0;
  bool noAuth = false;  // the client offers "no authentication"
};
[[nodiscard]] Greeting ParseGreeting(std::span<const uint8_t> in);

struct Request {
  Parse status = Parse::NeedMore;
  size_t need = 4;
  size_t size = 0;
  uint8_t refuse = 0;
  std::string host;  // an IP address in text form, or a host name
  uint16_t port = 0;
};
// A host name is refused (reply 4, never looked up) unless it holds only letters, digits, '-',
// '.', '_' and ':' (an IPv6 address sent as a name): a NUL byte, for one, would cut the name short
// where the resolver reads it.
[[nodiscard]] Request ParseRequest(std::span<const uint8_t> in);

// The reply with a code; the bound address is always 0.0.0.0:0.
[[nodiscard]] std::array<uint8_t, 10> Reply(uint8_t rep);

}  // namespace lc::socks
