#include "socks/protocol.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace lc::socks {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A CONNECT request's head for an address type.
Bytes head(uint8_t atyp, uint8_t cmd = 1) { return {5, cmd, 0, atyp}; }

// A host-name address: its length byte and its bytes.
Bytes name(std::string_view text) {
  Bytes out{static_cast<uint8_t>(text.size())};
  for (char c : text) out.push_back(static_cast<uint8_t>(c));
  return out;
}

const Bytes kPort = {0x01, 0xBB};  // 443

// For failure messages.
std::string_view statusName(Parse p) {
  switch (p) {
    case Parse::NeedMore:
      return "NeedMore";
    case Parse::Done:
      return "Done";
    case Parse::Refuse:
      return "Refuse";
    case Parse::Malformed:
      return "Malformed";
  }
  return "?";
}

TEST(ParseRequest, Table) {
  struct Case {
    std::string what;
    Bytes in;
    Parse status;
    size_t need = 0;     // NeedMore: the bytes a whole request takes; Done: its size
    uint8_t rep = 0;     // Refuse
    std::string host{};  // Done
  };
  const Bytes v6 = {0xfd, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 0, 1};
  const Case cases[] = {
      {"IPv4", cat({head(1), {10, 9, 0, 1}, kPort}), Parse::Done, 10, 0, "10.9.0.1"},
      {"IPv4 and the client's first bytes", cat({head(1), {10, 9, 0, 1}, kPort, {'G', 'E'}}), Parse::Done, 10, 0,
       "10.9.0.1"},
      {"IPv6", cat({head(4), v6, kPort}), Parse::Done, 22, 0, "fd00:9::1"},
      {"IPv4-mapped IPv6", cat({head(4), mapped, kPort}), Parse::Done, 22, 0, "10.9.0.1"},
      {"name", cat({head(3), name("server-2.lab_x"), kPort}), Parse::Done, 21, 0, "server-2.lab_x"},
      {"longest name", cat({head(3), name(std::string(255, 'a')), kPort}), Parse::Done, 262, 0, std::string(255, 'a')},
      {"name with a NUL byte", cat({head(3), name(std::string("10.9.0.2\0.example.com", 21)), kPort}), Parse::Refuse, 0,
       RepHostUnreachable},
      {"name with a space", cat({head(3), name("server .lab"), kPort}), Parse::Refuse, 0, RepHostUnreachable},
      {"name with a slash", cat({head(3), name("server/lab"), kPort}), Parse::Refuse, 0, RepHostUnreachable},
      {"name with byte 0x80", cat({head(3), {4, 's', 0x80, 'v', 'r'}, kPort}), Parse::Refuse, 0, RepHostUnreachable},
      {"empty name", cat({head(3), {0}, kPort}), Parse::Malformed},
      {"BIND", cat({head(1, 2), {10, 9, 0, 1}, kPort}), Parse::Refuse, 0, RepCommandNotSupported},
      {"UDP ASSOCIATE, nothing after the head", head(1, 3), Parse::Refuse, 0, RepCommandNotSupported},
      {"address type 2", cat({head(2), {10, 9, 0, 1}, kPort}), Parse::Refuse, 0, RepAddressTypeNotSupported},
      {"version 4", {4, 1, 0, 1, 10, 9, 0, 1, 1, 187}, Parse::Malformed},
      {"reserved byte 1", {5, 1, 1, 1, 10, 9, 0, 1, 1, 187}, Parse::Malformed},
      {"nothing", {}, Parse::NeedMore, 4},
      {"three bytes", {5, 1, 0}, Parse::NeedMore, 4},
      {"IPv4 head only", head(1), Parse::NeedMore, 10},
      {"IPv4 without the port's last byte", cat({head(1), {10, 9, 0, 1, 1}}), Parse::NeedMore, 10},
      {"IPv6, half the address", cat({head(4), {0xfd, 0, 0, 9, 0, 0, 0, 0}}), Parse::NeedMore, 22},
      {"name head without its length", head(3), Parse::NeedMore, 5},
      {"name of 10 with 3 bytes", cat({head(3), {10, 's', 'e', 'r'}}), Parse::NeedMore, 17},
      // A bad byte is only refused once the whole request is in.
      {"bad name not yet complete", cat({head(3), {4, 's', '/'}}), Parse::NeedMore, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r = ParseRequest(c.in);
    ASSERT_EQ(statusName(r.status), statusName(c.status));
    switch (c.status) {
      case Parse::NeedMore:
        EXPECT_EQ(r.need, c.need);
        break;
      case Parse::Done:
        EXPECT_EQ(r.size, c.need);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, 443);
        break;
      case Parse::Refuse:
        EXPECT_EQ(r.refuse, c.rep);
        break;
      case Parse::Malformed:
        break;
    }
  }
}

TEST(ParseGreeting, Table) {
  struct Case {
    std::string what;
    Bytes in;
    Parse status;
    size_t need = 0;  // NeedMore: the bytes a whole greeting takes; Done: its size
    bool noAuth = false;
  };
  const Case cases[] = {
      {"no authentication", {5, 1, 0}, Parse::Done, 3, true},
      {"among others, and a request behind", {5, 3, 2, 1, 0, 5, 1}, Parse::Done, 5, true},
      {"username/password only", {5, 1, 2}, Parse::Done, 3, false},
      {"nothing", {}, Parse::NeedMore, 2},
      {"version only", {5}, Parse::NeedMore, 2},
      {"two methods, one here", {5, 2, 0}, Parse::NeedMore, 4},
      {"255 methods announced", {5, 255}, Parse::NeedMore, 257},
      {"version 4", {4, 1, 0}, Parse::Malformed},
      {"no methods", {5, 0}, Parse::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Greeting g = ParseGreeting(c.in);
    ASSERT_EQ(statusName(g.status), statusName(c.status));
    if (c.status == Parse::NeedMore) {
      EXPECT_EQ(g.need, c.need);
    } else if (c.status == Parse::Done) {
      EXPECT_EQ(g.size, c.need);
      EXPECT_EQ(g.noAuth, c.noAuth);
    }
  }
}

}  // namespace
}  // namespace lc::socks
