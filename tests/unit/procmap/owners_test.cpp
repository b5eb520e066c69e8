#include "procmap/owners.h"

#include <cstring>

#include <gtest/gtest.h>

namespace lc::procmap {
namespace {

using asio::ip::make_address;

TEST(OwnerKey, MappedAndAnyAddressesShareKeys) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"0.0.0.0", "::", true},
      {"::ffff:0.0.0.0", "0.0.0.0", true},
      {"fe80::1%5", "fe80::1", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"::1", "127.0.0.1", false},
      {"::7", "0.0.0.7", false},  // an IPv4-compatible form is not the IPv4 address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(MakeKey(make_address(c.a), 53) == MakeKey(make_address(c.b), 53), c.same);
  }
  EXPECT_EQ(MakeKey(make_address("::"), 53), AnyKey(53));
  EXPECT_NE(MakeKey(make_address("0.0.0.0"), 53), AnyKey(54));
}

// Builders of Windows owner table rows, laid out as the IP Helper structures are.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void putPort(std::vector<uint8_t>& b, size_t at, uint16_t port) {
  b[at] = static_cast<uint8_t>(port >> 8);  // network order in the low half of a 32-bit field
  b[at + 1] = static_cast<uint8_t>(port);
  b[at + 2] = 0xAA;  // the upper half is not part of the port
  b[at + 3] = 0xBB;
}
void putAddr(std::vector<uint8_t>& b, size_t at, const char* text) {
  auto a = make_address(text);
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    std::memcpy(&b[at], bytes.data(), 4);
  } else {
    auto bytes = a.to_v6().to_bytes();
    std::memcpy(&b[at], bytes.data(), 16);
  }
}

// One socket of a recorded owner table: its local address and port, its process and (TCP) state.
struct OwnerRow {
  const char* addr;
  uint16_t port;
  uint32_t pid;
  uint32_t state = 5;  // ESTABLISHED
};

std::vector<uint8_t> table(WinTable t, const std::vector<OwnerRow>& rows, uint32_t count = UINT32_MAX) {
  const size_t size = t == WinTable::Tcp4 ? 24 : t == WinTable::Tcp6 ? 56 : t == WinTable::Udp4 ? 12 : 28;
  std::vector<uint8_t> b(4 + rows.size() * size, 0xEE);
  put32(b, 0, count == UINT32_MAX ? static_cast<uint32_t>(rows.size()) : count);
  for (size_t i = 0; i < rows.size(); i++) {
    size_t at = 4 + i * size;
    const OwnerRow& r = rows[i];
    switch (t) {
      case WinTable::Tcp4:
        put32(b, at, r.state), putAddr(b, at + 4, r.addr), putPort(b, at + 8, r.port), put32(b, at + 20, r.pid);
        break;
      case WinTable::Tcp6:
        putAddr(b, at, r.addr), put32(b, at + 16, 3), putPort(b, at + 20, r.port), put32(b, at + 48, r.state);
        put32(b, at + 52, r.pid);
        break;
      case WinTable::Udp4:
        putAddr(b, at, r.addr), putPort(b, at + 4, r.port), put32(b, at + 8, r.pid);
        break;
      case WinTable::Udp6:
        putAddr(b, at, r.addr), put32(b, at + 16, 3), putPort(b, at + 20, r.port), put32(b, at + 24, r.pid);
        break;
    }
  }
  return b;
}

std::optional<uint64_t> find(const OwnerTable& t, const char* addr, uint16_t port) {
  auto it = t.find(MakeKey(make_address(addr), port));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

TEST(WinRows, ReadsAllFourTables) {
  OwnerTable tcp, udp;
  ReadWinRows(table(WinTable::Tcp4, {{"192.0.2.7", 50000, 100},
                                     {"192.0.2.7", 50001, 0},        // PID 0: skipped
                                     {"192.0.2.7", 50002, 101, 11},  // TIME_WAIT: skipped
                                     {"0.0.0.0", 80, 102, 2}}),      // a listener
              WinTable::Tcp4, tcp);
  ReadWinRows(table(WinTable::Tcp6,
                    {{"2001:db8::5", 443, 200}, {"::ffff:198.18.0.9", 6000, 201}, {"2001:db8::5", 444, 202, 11}}),
              WinTable::Tcp6, tcp);
  ReadWinRows(table(WinTable::Udp4, {{"0.0.0.0", 5353, 300}, {"192.0.2.7", 53, 301}, {"192.0.2.7", 54, 0}}),
              WinTable::Udp4, udp);
  ReadWinRows(table(WinTable::Udp6, {{"::", 5353, 400}, {"2001:db8::5", 53, 401}}), WinTable::Udp6, udp);

  EXPECT_EQ(find(tcp, "192.0.2.7", 50000), 100u);
  EXPECT_EQ(find(tcp, "::ffff:192.0.2.7", 50000), 100u);
  EXPECT_EQ(find(tcp, "192.0.2.7", 50001), std::nullopt);
  EXPECT_EQ(find(tcp, "192.0.2.7", 50002), std::nullopt);
  EXPECT_EQ(find(tcp, "0.0.0.0", 80), 102u);
  EXPECT_EQ(find(tcp, "2001:db8::5", 443), 200u);
  EXPECT_EQ(find(tcp, "198.18.0.9", 6000), 201u);
  EXPECT_EQ(find(tcp, "2001:db8::5", 444), std::nullopt);
  EXPECT_EQ(tcp.size(), 4u);

  EXPECT_EQ(find(udp, "0.0.0.0", 5353), 400u);  // the IPv6 any-address row came later and won
  EXPECT_EQ(find(udp, "192.0.2.7", 53), 301u);
  EXPECT_EQ(find(udp, "2001:db8::5", 53), 401u);
  EXPECT_EQ(udp.size(), 3u);
}

TEST(WinRows, StopsAtTheEndOfTheBuffer) {
  struct Case {
    const char* name;
    WinTable t;
    uint32_t count;
    size_t cut;  // bytes removed from the end
    size_t want;
  };
  const Case cases[] = {
      {"count larger than the rows", WinTable::Tcp4, 9, 0, 3},
      {"last row cut short", WinTable::Tcp6, 3, 1, 2},
      {"count smaller than the rows", WinTable::Udp4, 1, 0, 1},
      {"only part of the count", WinTable::Udp6, 3, 3 * 28 + 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = table(c.t, {{"192.0.2.1", 1, 7}, {"192.0.2.2", 2, 7}, {"192.0.2.3", 3, 7}}, c.count);
    b.resize(b.size() - c.cut);
    OwnerTable into;
    ReadWinRows(b, c.t, into);
    EXPECT_EQ(into.size(), c.want);
  }
  OwnerTable into;
  ReadWinRows({}, WinTable::Tcp4, into);
  EXPECT_TRUE(into.empty());
}

TEST(WinRows, FetchGrowsTheBufferAsTold) {
  std::vector<size_t> sizes;
  auto fetched = FetchWinTable([&](uint8_t* data, uint32_t* size) -> uint32_t {
    sizes.push_back(*size);
    if (*size < 100000) {
      *size = 100000;
      return 122;
    }
    data[0] = 42;
    return 0;
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 125000}));
  ASSERT_EQ(fetched.size(), 125000u);
  EXPECT_EQ(fetched[0], 42);

  int calls = 0;
  auto neverEnough = FetchWinTable([&](uint8_t*, uint32_t* size) -> uint32_t {
    calls++;
    *size += 1000;
    return 122;
  });
  EXPECT_TRUE(neverEnough.empty());
  EXPECT_EQ(calls, 6);

  calls = 0;
  auto failed = FetchWinTable([&](uint8_t*, uint32_t*) -> uint32_t {
    calls++;
    return 87;  // ERROR_INVALID_PARAMETER
  });
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lc::procmap
