#include "procmap/source_linux.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace lc::procmap {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Both ways of reading the kernel's tables, each with a clock that only the loop's pauses move (a
// miss costs no real time). Sockets are the test's own, on the loopback interface.
class LinuxLookup : public ::testing::TestWithParam<bool> {
 protected:
  LinuxLookup()
      : mapper(
            NewLinuxSource(GetParam()), [this] { return now; },
            [this](std::chrono::nanoseconds d) {
              now += d;
              if (onPause) onPause();
            }) {}

  void expectSelf(const std::optional<Proc>& got) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->PID, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(got->Exe, selfExe());
  }

  asio::io_context io;
  SteadyTime now = SteadyTime{} + 1h;
  std::function<void()> onPause;
  Mapper mapper;
};

TEST_P(LinuxLookup, FindsATcpConnection) {
  tcp::acceptor listener(io, tcp::endpoint(make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket server = listener.accept();
  tcp::endpoint local = client.local_endpoint();
  expectSelf(mapper.Lookup(true, local.address(), local.port()));
  // The same port is no UDP socket.
  EXPECT_FALSE(mapper.Lookup(false, local.address(), local.port()));
}

// With the far end named, a connection newer than the tables is found by asking the kernel for it
// alone: no pause, no wait for the next read of the tables. Also when the program's socket is an
// IPv6 one holding IPv4 addresses.
TEST_P(LinuxLookup, TheFarEndFindsANewConnectionAtOnce) {
  if (!GetParam()) GTEST_SKIP() << "the direct query needs sock_diag";
  tcp::acceptor listener(io, tcp::endpoint(make_address("127.0.0.1"), 0));
  tcp::socket first(io);
  first.connect(listener.local_endpoint());
  tcp::socket firstServer = listener.accept();
  expectSelf(mapper.Lookup(true, first.local_endpoint().address(), first.local_endpoint().port()));
  int pauses = 0;
  onPause = [&] { pauses++; };
  for (bool mapped : {false, true}) {
    tcp::socket client(io);
    tcp::endpoint to = listener.local_endpoint();
    if (mapped) {
      asio::error_code ec;
      client.open(tcp::v6(), ec);
      if (ec) continue;
      client.set_option(asio::ip::v6_only(false));
      to = tcp::endpoint(make_address("::ffff:127.0.0.1"), to.port());
    }
    client.connect(to);
    tcp::socket server = listener.accept();
    const Peer far{make_address("127.0.0.1"), listener.local_endpoint().port()};
    expectSelf(mapper.Lookup(true, make_address("127.0.0.1"), client.local_endpoint().port(), far));
    EXPECT_EQ(pauses, 0) << (mapped ? "mapped" : "IPv4");
  }
}

TEST_P(LinuxLookup, FindsAMappedConnectionByItsIPv4Address) {
  tcp::acceptor listener(io, tcp::endpoint(make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  asio::error_code ec;
  client.open(tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6 sockets here: " << ec.message();
  client.set_option(asio::ip::v6_only(false));
  client.connect(tcp::endpoint(make_address("::ffff:127.0.0.1"), listener.local_endpoint().port()));
  tcp::socket server = listener.accept();
  tcp::endpoint local = client.local_endpoint();
  ASSERT_TRUE(local.address().to_v6().is_v4_mapped());
  expectSelf(mapper.Lookup(true, make_address("127.0.0.1"), local.port()));
}

TEST_P(LinuxLookup, FindsAUdpSocketBoundToTheAnyAddress) {
  udp::socket sock(io, udp::endpoint(make_address("0.0.0.0"), 0));
  uint16_t port = sock.local_endpoint().port();
  expectSelf(mapper.Lookup(false, make_address("198.18.0.1"), port));

  // A TCP listener on the any-address is not the owner of a connection from a given address.
  tcp::acceptor listener(io, tcp::endpoint(make_address("0.0.0.0"), 0));
  EXPECT_FALSE(mapper.Lookup(true, make_address("198.18.0.1"), listener.local_endpoint().port()));
  expectSelf(mapper.Lookup(true, make_address("0.0.0.0"), listener.local_endpoint().port()));
}

TEST_P(LinuxLookup, FindsASocketOpened40msLate) {
  uint16_t port;
  {
    udp::socket probe(io, udp::endpoint(make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  const SteadyTime start = now;
  udp::socket late(io);
  onPause = [&] {
    if (now - start >= 40ms && !late.is_open()) {
      late.open(udp::v4());
      late.set_option(udp::socket::reuse_address(true));
      late.bind(udp::endpoint(make_address("127.0.0.1"), port));
    }
  };
  expectSelf(mapper.Lookup(false, make_address("127.0.0.1"), port));
  EXPECT_GE(now - start, 40ms);
}

TEST_P(LinuxLookup, AsyncLookupFindsItsOwnSocket) {
  udp::socket sock(io, udp::endpoint(make_address("127.0.0.1"), 0));
  asio::thread_pool pool(1);
  auto got = asio::co_spawn(
      io, mapper.AsyncLookup(pool.get_executor(), false, make_address("127.0.0.1"), sock.local_endpoint().port()),
      asio::use_future);
  io.run();
  expectSelf(got.get().proc);
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(Tables, LinuxLookup, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SockDiag" : "ProcNet"; });

TEST(LinuxSource, ABurstOfSocketsScansTheProcessesOnce) {
  asio::io_context io;
  std::vector<udp::socket> socks;
  for (int i = 0; i < 200; i++) socks.emplace_back(io, udp::endpoint(make_address("127.0.0.1"), 0));
  auto source = NewLinuxSource(true);
  auto* linuxSource = static_cast<LinuxSource*>(source.get());
  OwnerTables tables = source->Fetch();
  for (const udp::socket& s : socks) {
    auto it = tables.udp.find(MakeKey(make_address("127.0.0.1"), s.local_endpoint().port()));
    ASSERT_NE(it, tables.udp.end());
    EXPECT_EQ(source->Owner(it->second), static_cast<uint32_t>(::getpid()));
  }
  EXPECT_EQ(linuxSource->FullScans(), 1u);

  // A new socket of the same process is found without another full scan.
  udp::socket more(io, udp::endpoint(make_address("127.0.0.1"), 0));
  tables = source->Fetch();
  auto it = tables.udp.find(MakeKey(make_address("127.0.0.1"), more.local_endpoint().port()));
  ASSERT_NE(it, tables.udp.end());
  EXPECT_EQ(source->Owner(it->second), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(linuxSource->FullScans(), 1u);
}

TEST(LinuxSource, RunningIncludesThisProgram) {
  Mapper mapper(NewLinuxSource(true));
  std::vector<std::string> running = mapper.Running();
  EXPECT_NE(std::find(running.begin(), running.end(), selfExe()), running.end());
  EXPECT_EQ(mapper.Exe(static_cast<uint32_t>(::getpid())), selfExe());
}

TEST(ProcNet, ParsesTheKernelTables) {
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 12345 1 0 100 0 0\n"
      "   1: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 777 2\n"
      "   2: 0100007F:C350 0100007F:0035 06 00000000:00000000 03:00000F9A 00000000     0        0 0 3\n"
      "   3: garbage\n";
  std::vector<SocketEntry> got = ParseProcNet(v4, false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, MakeKey(make_address("127.0.0.1"), 53));
  EXPECT_EQ(got[0].state, 0x0A);
  EXPECT_EQ(got[0].inode, 12345u);
  EXPECT_EQ(got[1].key, AnyKey(5353));
  EXPECT_EQ(got[2].state, 6);  // TIME_WAIT, held by no process
  EXPECT_EQ(got[2].inode, 0u);

  const char* v6 =
      "  sl  local_address                         remote_address                        st ...\n"
      "   0: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 4242 1\n"
      "   1: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 4343 1\n";
  got = ParseProcNet(v6, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, MakeKey(make_address("127.0.0.1"), 8080));
  EXPECT_EQ(got[1].key, MakeKey(make_address("::1"), 80));
}

}  // namespace
}  // namespace lc::procmap
