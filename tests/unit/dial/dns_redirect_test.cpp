#include "dial/dns_redirect.h"

#include <deque>

#include <gtest/gtest.h>

#include "support/net.h"

namespace lc::dial {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// A datagram socket that records what is sent and hands out queued datagrams.
class FakePacketConn final : public PacketConn {
 public:
  std::vector<udp::endpoint> sentTo;
  std::deque<udp::endpoint> senders;  // the sender of each datagram to read
  bool closed = false;

  asio::awaitable<std::error_code> WaitRead() override { co_return std::error_code(); }
  std::tuple<size_t, udp::endpoint, std::error_code> TryReadFrom(asio::mutable_buffer) override {
    udp::endpoint from = senders.front();
    senders.pop_front();
    return std::tuple(size_t{12}, from, std::error_code());
  }
  asio::awaitable<void> AfterRead(size_t) override { co_return; }
  asio::awaitable<std::pair<size_t, std::error_code>> WriteTo(asio::const_buffer data, udp::endpoint to) override {
    sentTo.push_back(to);
    co_return std::pair(data.size(), std::error_code());
  }
  void Close() override { closed = true; }
  udp::endpoint LocalAddr() const override { return udp::endpoint(make_address("10.0.0.2"), 40000); }
};

TEST(DNSRedirect, SendsToTheReplacementAndAnswersAsTheServerAsked) {
  asio::io_context io;
  auto fake = std::make_unique<FakePacketConn>();
  FakePacketConn* raw = fake.get();
  PacketConnPtr conn = NewDNSRedirect(std::move(fake), make_address("192.168.1.1"), make_address("1.1.1.1"));

  auto [n, ec] =
      *testing::RunAwait(io, conn->WriteTo(asio::buffer("query", 5), udp::endpoint(make_address("192.168.1.1"), 53)));
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(raw->sentTo.size(), 1u);
  EXPECT_EQ(raw->sentTo[0], udp::endpoint(make_address("1.1.1.1"), 53));

  const udp::endpoint asked(make_address("192.168.1.1"), 53);
  struct Case {
    const char* sender;
    uint16_t port;
    bool rewritten;
  };
  const Case cases[] = {
      {"1.1.1.1", 53, true},
      {"::ffff:1.1.1.1", 53, true},
      {"1.1.1.1", 5353, false},
      {"8.8.8.8", 53, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    udp::endpoint from(make_address(c.sender), c.port);
    raw->senders.push_back(from);
    char buf[64];
    auto [got, sender, rec] = *testing::RunAwait(io, conn->ReadFrom(asio::buffer(buf)));
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(sender, c.rewritten ? asked : from);
  }
  EXPECT_EQ(conn->LocalAddr().port(), 40000);
  conn->Close();
  EXPECT_TRUE(raw->closed);
}

TEST(DNSRedirect, MappedAddressesAreHeldInFourByteForm) {
  dnsRedirect r(std::make_unique<FakePacketConn>(), make_address("::ffff:192.168.1.1"), make_address("::ffff:1.1.1.1"));
  EXPECT_EQ(r.Orig(), udp::endpoint(make_address("192.168.1.1"), 53));
  EXPECT_EQ(r.To(), udp::endpoint(make_address("1.1.1.1"), 53));
}

}  // namespace
}  // namespace lc::dial
