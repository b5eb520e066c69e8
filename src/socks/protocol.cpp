#include "socks/protocol.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "nics/nics.h"

namespace lc::socks {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kConnect = 1;

bool hostNameByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':';
}

}  // namespace

Greeting ParseGreeting(std::span<const uint8_t> in) {
  Greeting g;
  if (in.size() < 2) return g;
  if (in[0] != kVersion || in[1] == 0) {
    g.status = Parse::Malformed;
    return g;
  }
  g.need = 2 + size_t{in[1]};
  if (in.size() < g.need) return g;
  g.status = Parse::Done;
  g.size = g.need;
  g.noAuth = std::memchr(in.data() + 2, kNoAuth, in[1]) != nullptr;
  return g;
}

Request ParseRequest(std::span<const uint8_t> in) {
  Request r;
  if (in.size() < 4) return r;
  const uint8_t ver = in[0], cmd = in[1], rsv = in[2], atyp = in[3];
  if (ver != kVersion || rsv != 0) {
    r.status = Parse::Malformed;
    return r;
  }
  if (cmd != kConnect) {
    r.status = Parse::Refuse;
    r.refuse = RepCommandNotSupported;
    return r;
  }
  size_t addrLen = 0;
  size_t at = 4;
  switch (atyp) {
    case 1:
      addrLen = 4;
      break;
    case 4:
      addrLen = 16;
      break;
    case 3:
      if (in.size() < 5) {
        r.need = 5;
        return r;
      }
      addrLen = in[4];
      at = 5;
      if (addrLen == 0) {
        r.status = Parse::Malformed;
        return r;
      }
      break;
    default:
      r.status = Parse::Refuse;
      r.refuse = RepAddressTypeNotSupported;
      return r;
  }
  r.need = at + addrLen + 2;
  if (in.size() < r.need) return r;

  const uint8_t* a = in.data() + at;
  if (atyp == 1) {
    // The dotted form, written directly: inet_ntop formats through sprintf, the costliest step of
    // a request.
    r.host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  } else if (atyp == 4) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a, 16);
    r.host = nics::Unmap(asio::ip::address(asio::ip::address_v6(b))).to_string();
  } else {
    for (size_t i = 0; i < addrLen; i++) {
      if (!hostNameByte(a[i])) {
        r.status = Parse::Refuse;
        r.refuse = RepHostUnreachable;
        return r;
      }
    }
    r.host.assign(reinterpret_cast<const char*>(a), addrLen);
  }
  r.port = static_cast<uint16_t>(a[addrLen] << 8 | a[addrLen + 1]);
  r.status = Parse::Done;
  r.size = r.need;
  return r;
}

std::array<uint8_t, 10> Reply(uint8_t rep) { return {kVersion, rep, 0, 1, 0, 0, 0, 0, 0, 0}; }

}  // namespace lc::socks
