#include "procmap/procmap.h"

#include <windows.h>
// windows.h first: the IP Helper header builds on it.
#include <iphlpapi.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/text.h"
#include "support/wine.h"

namespace lc::procmap {
namespace {

using asio::ip::make_address;

std::string selfExe() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
}

TEST(WindowsSource, ResolvesAndListsThisProgram) {
  Mapper mapper(NewSystemSource());
  EXPECT_EQ(mapper.Exe(GetCurrentProcessId()), selfExe());
  std::vector<std::string> running = mapper.Running();
  EXPECT_NE(std::find(running.begin(), running.end(), selfExe()), running.end());
}

// The row layout read against the system's own tables: a listener of ours is in the IPv4 TCP
// table at the offsets ReadWinRows uses, its port in network order.
TEST(WindowsSource, TheSystemTableHasOurListenerWhereWeReadIt) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0));
  const uint16_t port = listener.local_endpoint().port();
  std::vector<uint8_t> buf = FetchWinTable([](uint8_t* data, uint32_t* size) {
    DWORD n = *size;
    DWORD rc = GetExtendedTcpTable(data, &n, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    *size = n;
    return static_cast<uint32_t>(rc);
  });
  ASSERT_GE(buf.size(), 4u);
  uint32_t count = buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<uint32_t>(buf[3]) << 24;
  bool seen = false;
  for (uint32_t i = 0; i < count && 4 + (i + 1) * 24 <= buf.size(); i++) {
    const uint8_t* row = &buf[4 + i * 24];
    uint16_t rowPort = static_cast<uint16_t>(row[8] << 8 | row[9]);
    if (rowPort == port && row[4] == 127 && row[7] == 1 && row[0] == 2 /* LISTEN */) seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(WindowsSource, FindsItsOwnSockets) {
  if (testing::UnderWine()) GTEST_SKIP() << "Wine lists sockets with owner PID 0";
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(make_address("0.0.0.0"), 0));
  Mapper mapper(NewSystemSource());
  auto tcp = mapper.Lookup(true, client.local_endpoint().address(), client.local_endpoint().port());
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->PID, GetCurrentProcessId());
  EXPECT_EQ(tcp->Exe, selfExe());
  auto anyUdp = mapper.Lookup(false, make_address("198.18.0.1"), udp.local_endpoint().port());
  ASSERT_TRUE(anyUdp);
  EXPECT_EQ(anyUdp->PID, GetCurrentProcessId());
}

}  // namespace
}  // namespace lc::procmap
