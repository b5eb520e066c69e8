#include "tun/stack.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "net/coro.h"
#include "net/endpoint.h"
#include "tun/packet.h"
#include "tun/segments.h"

namespace lc::tun {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

net::IP ip(const char* text) { return *net::ParseIP(text); }

// A virtual adapter in memory: the test hands packets in and reads what the packet path writes.
class FakeDevice final : public Device {
 public:
  void Inject(std::vector<std::byte> p) {
    std::lock_guard lock(mu);
    in.push_back(std::move(p));
    cv.notify_all();
  }
  // The next packet written, or none within the time.
  std::optional<std::vector<std::byte>> Next(std::chrono::milliseconds within = 3000ms) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, within, [&] { return !out.empty(); })) return std::nullopt;
    std::vector<std::byte> p = std::move(out.front());
    out.pop_front();
    return p;
  }
  Result<size_t> Read(std::span<PacketBuf> batch) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !in.empty() || closed; });
    if (closed) return 0;
    size_t n = 0;
    while (n < batch.size() && !in.empty()) {
      std::memcpy(batch[n].data, in.front().data(), in.front().size());
      batch[n].len = in.front().size();
      in.pop_front();
      n++;
    }
    return n;
  }
  Error Write(std::span<const Outgoing> packets) override {
    std::lock_guard lock(mu);
    for (const Outgoing& p : packets) out.emplace_back(p.data.begin(), p.data.end());
    cv.notify_all();
    return {};
  }
  [[nodiscard]] std::string Name() const override { return "fake"; }
  [[nodiscard]] int MTU() const override { return 1500; }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::byte>> in, out;
  bool closed = false;
};

// A datagram socket of the test's own on loopback.
class LoopPacketConn final : public dial::PacketConn {
 public:
  explicit LoopPacketConn(const asio::any_io_executor& ex, std::atomic<int>& closes)
      : sock(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), closes(closes) {}
  asio::awaitable<std::tuple<size_t, udp::endpoint, std::error_code>> ReadFrom(asio::mutable_buffer b) override {
    udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(b, from, net::kNoThrow);
    co_return std::tuple(n, from, ec);
  }
  asio::awaitable<std::pair<size_t, std::error_code>> WriteTo(asio::const_buffer data, udp::endpoint to) override {
    auto [ec, n] = co_await sock.async_send_to(data, to, net::kNoThrow);
    co_return std::pair(n, ec);
  }
  void Close() override {
    std::error_code ignored;
    sock.close(ignored);
    closes++;
  }
  [[nodiscard]] udp::endpoint LocalAddr() const override { return sock.local_endpoint(); }

 private:
  udp::socket sock;
  std::atomic<int>& closes;
};

class FakeDialer final : public Dialer {
 public:
  std::atomic<int> udpDials{0}, closes{0};
  std::atomic<uint16_t> lastLocalPort{0};
  asio::awaitable<net::DialResult<dial::SlotConnPtr>> DialContext(std::stop_token, dial::Flow) override {
    co_return std::unexpected(net::dialError{net::RepGeneralFailure, MakeError("no TCP here")});
  }
  asio::awaitable<Result<dial::PacketConnPtr>> DialUDP(dial::Flow) override {
    udpDials++;
    auto c = std::make_unique<LoopPacketConn>(co_await asio::this_coro::executor, closes);
    lastLocalPort = c->LocalAddr().port();
    co_return dial::PacketConnPtr(std::move(c));
  }
};

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (stack) stack->Close();
    work.reset();
    io.stop();
    runner.join();
  }
  void start(StackOptions so = {}) {
    so.place = [this] { return asio::any_io_executor(io.get_executor()); };
    if (!so.v6Allowed) so.v6Allowed = [this] { return v6.load(); };
    stack = std::make_unique<Stack>(dev, std::move(so));
    stack->SetDialer(dialer);
    ASSERT_FALSE(stack->Start(StackAddrs{ip("127.0.0.1"), std::nullopt}));
  }
  Packet parse(std::vector<std::byte>& raw) {
    Packet p;
    EXPECT_TRUE(Parse(raw, p));
    return p;
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread runner;
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  std::atomic<bool> v6{false};
  std::unique_ptr<Stack> stack;
};

std::vector<std::byte> udpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                                 std::string_view text) {
  std::vector<std::byte> out;
  BuildUDP(out, ip(src), sport, ip(dst), dport, std::as_bytes(std::span(text.data(), text.size())));
  return out;
}

std::vector<std::byte> tcpSyn(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint32_t seq) {
  return tcpSegment(ip(src), sport, ip(dst), dport, TCPSyn, seq);
}

TEST_F(StackTest, EchoRequestsAreAnsweredAtOnce) {
  start();
  std::vector<std::byte> echo(28);
  echo[0] = std::byte{0x45};
  echo[3] = std::byte{28};
  echo[8] = std::byte{64};
  echo[9] = std::byte{ProtoICMP};
  std::memcpy(&echo[12], ip("198.18.0.1").bytes.data(), 4);
  std::memcpy(&echo[16], ip("203.0.113.9").bytes.data(), 4);
  echo[20] = std::byte{8};
  dev->Inject(echo);
  std::optional<std::vector<std::byte>> reply = dev->Next();
  ASSERT_TRUE(reply);
  Packet p = parse(*reply);
  EXPECT_EQ(p.proto, ProtoICMP);
  EXPECT_EQ(p.dport, 0);
  EXPECT_EQ(p.src, ip("203.0.113.9"));
}

TEST_F(StackTest, IPv6FlowsAreRefusedAtOnceWhileTheGateSaysNo) {
  start();
  dev->Inject(tcpSyn("fd6e:6d65:7267::1", 50000, "2001:db8::1", 443, 77));
  std::optional<std::vector<std::byte>> rst = dev->Next();
  ASSERT_TRUE(rst);
  Packet p = parse(*rst);
  EXPECT_EQ(p.proto, ProtoTCP);
  EXPECT_EQ(p.tcpFlags, TCPRst | TCPAck);
  EXPECT_EQ(p.dport, 50000);

  dev->Inject(udpPacket("fd6e:6d65:7267::1", 5353, "2001:db8::53", 53, "query"));
  std::optional<std::vector<std::byte>> unreachable = dev->Next();
  ASSERT_TRUE(unreachable);
  p = parse(*unreachable);
  EXPECT_EQ(p.proto, ProtoICMPv6);
  EXPECT_EQ(p.dport, 1);  // destination unreachable
  EXPECT_EQ(dialer->udpDials, 0);
}

TEST_F(StackTest, TcpIsTranslatedToTheListenerAndBack) {
  start();
  dev->Inject(tcpSyn("10.0.0.5", 51000, "93.184.216.34", 80, 1000));
  std::optional<std::vector<std::byte>> out = dev->Next();
  ASSERT_TRUE(out);
  Packet p = parse(*out);
  EXPECT_EQ(p.dst, ip("127.0.0.1"));
  EXPECT_NE(p.src, ip("10.0.0.5"));
  EXPECT_EQ(p.tcpFlags, TCPSyn);
  EXPECT_EQ(Fold(Sum16(p.data.first(20))), 0xffff);
  const net::IP mappedIP = p.src;
  const uint16_t mappedPort = p.sport, listenerPort = p.dport;
  // The listener's answer goes back to the program as if from its destination.
  std::vector<std::byte> back = tcpSyn("127.0.0.1", listenerPort, "10.0.0.5", mappedPort, 5);
  Packet b = parse(back);
  RewriteTCP(b, ip("127.0.0.1"), listenerPort, mappedIP, mappedPort);
  dev->Inject(back);
  out = dev->Next();
  ASSERT_TRUE(out);
  p = parse(*out);
  EXPECT_EQ(p.src, ip("93.184.216.34"));
  EXPECT_EQ(p.sport, 80);
  EXPECT_EQ(p.dst, ip("10.0.0.5"));
  EXPECT_EQ(p.dport, 51000);
  // A segment of no known connection is reset.
  std::vector<std::byte> stray = tcpSegment(ip("10.0.0.5"), 51001, ip("93.184.216.34"), 80, TCPAck, 1);
  dev->Inject(stray);
  out = dev->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(parse(*out).tcpFlags & TCPRst, TCPRst);
}

TEST_F(StackTest, UdpSessionsCarryDatagramsBothWaysAndOnlyTheDestinationMayAnswer) {
  StackOptions so;
  so.udpIdle = 300ms;
  start(so);
  asio::io_context local;
  udp::socket server(local, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = server.local_endpoint().port();
  dev->Inject(udpPacket("10.0.0.5", 4000, "127.0.0.1", port, "ping"));
  std::array<char, 64> buf;
  udp::endpoint from;
  size_t n = server.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string_view(buf.data(), n), "ping");
  EXPECT_EQ(from.port(), dialer->lastLocalPort.load());
  // A stranger's datagram to the session's socket is dropped; the destination's answer comes back.
  udp::socket stranger(local, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  stranger.send_to(asio::buffer("spoof", 5), from);
  server.send_to(asio::buffer("pong", 4), from);
  std::optional<std::vector<std::byte>> reply = dev->Next();
  ASSERT_TRUE(reply);
  Packet p = parse(*reply);
  EXPECT_EQ(p.src, ip("127.0.0.1"));
  EXPECT_EQ(p.sport, port);
  EXPECT_EQ(p.dst, ip("10.0.0.5"));
  EXPECT_EQ(p.dport, 4000);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(p.payload().data()), p.payload().size()), "pong");
  EXPECT_FALSE(dev->Next(200ms)) << "the stranger's datagram came through";
  // A second datagram of the same flow uses the same session; after the idle time a new one.
  dev->Inject(udpPacket("10.0.0.5", 4000, "127.0.0.1", port, "again"));
  n = server.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(dialer->udpDials, 1);
  for (int i = 0; i < 100 && dialer->closes == 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dialer->closes, 1) << "the idle session was not ended";
  dev->Inject(udpPacket("10.0.0.5", 4000, "127.0.0.1", port, "later"));
  n = server.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string_view(buf.data(), n), "later");
  EXPECT_EQ(dialer->udpDials, 2);
}

TEST_F(StackTest, CloseEndsTheReaderAndTheSessions) {
  start();
  asio::io_context local;
  udp::socket server(local, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  dev->Inject(udpPacket("10.0.0.5", 4000, "127.0.0.1", server.local_endpoint().port(), "x"));
  std::array<char, 8> buf;
  udp::endpoint from;
  server.receive_from(asio::buffer(buf), from);
  dev->Close();
  stack->Close();
  for (int i = 0; i < 100 && dialer->closes == 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dialer->closes, 1);
}

// The inbound check: one SYN from the spare address the translation never hands out, into the
// adapter, towards the listener; the test plays the system that answers (or not).
TEST_F(StackTest, TheInboundCheckNeedsTheListenersAnswer) {
  start();
  std::optional<Error> result;
  std::thread check([&] { result = stack->CheckInbound(3s); });
  std::optional<std::vector<std::byte>> syn = dev->Next();
  ASSERT_TRUE(syn);
  Packet p = parse(*syn);
  EXPECT_EQ(p.proto, ProtoTCP);
  EXPECT_EQ(p.tcpFlags, TCPSyn);
  EXPECT_EQ(p.src, ip("127.0.0.254"));
  EXPECT_EQ(p.dst, ip("127.0.0.1"));
  // The TCP header is a textbook SYN's with these fields, checksum included; the IP header sums to
  // all ones.
  std::vector<std::byte> want = tcpSegment(p.src, p.sport, p.dst, p.dport, TCPSyn, p.seq);
  ASSERT_EQ(syn->size(), want.size());
  EXPECT_TRUE(std::equal(syn->begin() + 20, syn->end(), want.begin() + 20));
  uint32_t ipSum = 0;
  for (size_t i = 0; i < 20; i += 2) ipSum += (uint32_t((*syn)[i]) << 8) | uint32_t((*syn)[i + 1]);
  while (ipSum >> 16) ipSum = (ipSum & 0xffff) + (ipSum >> 16);
  EXPECT_EQ(ipSum, 0xffffu);
  // The listener answers with a SYN-ACK: the check passes, and a reset ends the half-open connection.
  dev->Inject(tcpSegment(p.dst, p.dport, p.src, p.sport, TCPSyn | TCPAck, 5000));
  check.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->message;
  std::optional<std::vector<std::byte>> rst = dev->Next();
  ASSERT_TRUE(rst);
  Packet r = parse(*rst);
  EXPECT_EQ(r.src, ip("127.0.0.254"));
  EXPECT_EQ(r.dport, p.dport);
  EXPECT_NE(r.tcpFlags & TCPRst, 0);

  // No answer: the SYN is sent three times, then the check fails and says what it tried.
  Error e = stack->CheckInbound(300ms);
  EXPECT_THAT(e.message, ::testing::StartsWith("no connection from the virtual adapter reaches the listener: a test "
                                               "connection from 127.0.0.254 to 127.0.0.1:"));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(dev->Next(100ms)) << "send " << i;
  EXPECT_FALSE(dev->Next(100ms));
}

// An IPv6 address given for the listener that cannot be had is an error, not IPv6 left to nothing.
TEST_F(StackTest, AListenerThatCannotBindIsAnError) {
  StackOptions so;
  so.place = [this] { return asio::any_io_executor(io.get_executor()); };
  stack = std::make_unique<Stack>(dev, std::move(so));
  // An address this machine does not have.
  Error e = stack->Start(StackAddrs{ip("127.0.0.1"), ip("fd6e:6d65:7267::1")});
  EXPECT_THAT(e.message, ::testing::StartsWith("listen on fd6e:6d65:7267::1: "));
}

}  // namespace
}  // namespace lc::tun
