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

}  // namespace
}  // namespace lc::net
