#include "net/sockopt.h"

#include <gtest/gtest.h>

#include "support/net.h"

namespace lc::net {
namespace {

using asio::ip::tcp;

// Where the listener passes no-delay on (Linux), an accepted connection starts with it, so the
// server need not set it again; elsewhere the server sets it on each connection itself.
TEST(Sockopt, AcceptedConnectionsInheritNoDelayWhereTheListenerPassesItOn) {
  asio::io_context io;
  tcp::acceptor ln(io, tcp::endpoint(testing::kLoopback, 0));
  const bool passedOn = NoDelayForAccepted(ln);
  tcp::socket client(io);
  client.connect(ln.local_endpoint());
  tcp::socket accepted = ln.accept();
  tcp::no_delay noDelay;
  accepted.get_option(noDelay);
  EXPECT_EQ(noDelay.value(), passedOn);
}

// The backlog form each system takes for a long queue (Windows' SOMAXCONN_HINT is negative) is one
// its listen accepts; the listener then takes more connections waiting at once than the plain
// numbers' cap of about 200 on Windows.
TEST(Sockopt, TheListenBacklogIsTakenAndHoldsALongQueue) {
  asio::io_context io;
  tcp::acceptor ln(io);
  ln.open(tcp::v4());
  ln.bind(tcp::endpoint(testing::kLoopback, 0));
  std::error_code ec;
  ln.listen(ListenBacklog(2048), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 300; i++) {
    clients.emplace_back(io);
    clients.back().connect(ln.local_endpoint(), ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }
}

}  // namespace
}  // namespace lc::net
