#include "app/pprof.h"

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace lc::app {
namespace {

using namespace std::chrono_literals;

// With every descriptor in use, accepting fails until one is freed. The server used to try again at
// once, at full speed, for as long as that lasted; now it pauses between tries, and the waiting
// connection is served once a descriptor is free.
TEST(PprofLinux, RunningOutOfDescriptorsDoesNotSpin) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto s = startPprof("127.0.0.1:0", io);
  ASSERT_TRUE(s) << s.error().message;
  std::shared_ptr<DiagServer> server = *s;
  std::thread thread([&] { io.run(); });

  asio::io_context client;
  asio::ip::tcp::socket sock(client);
  sock.open(asio::ip::tcp::v4());
  // Every descriptor up to a low limit is taken, then the client connects: the server cannot
  // accept it.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken.push_back(fd);
  std::error_code ec;
  sock.connect(server->Address(), ec);
  std::this_thread::sleep_for(500ms);
  const uint64_t failures = server->AcceptFailures();
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GE(failures, 1u) << "the test did not run the server out of descriptors";
  // A pause of a tenth of a second between tries: a handful in half a second, not millions.
  EXPECT_LE(failures, 20u);

  std::string request = "GET /debug/pprof/ HTTP/1.1\r\n\r\n";
  asio::write(sock, asio::buffer(request), ec);
  std::string answer;
  asio::read(sock, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");

  server->Close();
  work.reset();
  io.stop();
  thread.join();
}

}  // namespace
}  // namespace lc::app
