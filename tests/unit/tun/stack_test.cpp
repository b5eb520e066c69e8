#include "tun/stack.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "dial/conn.h"
#include "net/coro.h"
#include "net/endpoint.h"
#include "support/links.h"
#include "tun/packet.h"
#include "tun/reassembly.h"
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
  asio::awaitable<std::error_code> WaitRead() override {
    auto [ec] = co_await sock.async_wait(udp::socket::wait_read, net::kNoThrow);
    co_return ec;
  }
  std::tuple<size_t, udp::endpoint, std::error_code> TryReadFrom(asio::mutable_buffer b) override {
    udp::endpoint from;
    std::error_code ec;
    sock.non_blocking(true, ec);
    size_t n = sock.receive_from(b, from, 0, ec);
    return std::tuple(n, from, ec);
  }
  asio::awaitable<void> AfterRead(size_t) override { co_return; }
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

// The outbound side as a test wants it, by the destination's port: 1 connects (to a listener of the
// test's own on loopback), 2 is refused, 3 finds no route to the network, 4 none to the host, 5 times
// out, and any other waits until its dial is stopped.
class FakeDialer final : public Dialer {
 public:
  std::atomic<int> udpDials{0}, closes{0}, tcpDials{0}, stopped{0};
  std::atomic<uint16_t> lastLocalPort{0};
  asio::ip::tcp::acceptor* server = nullptr;
  links::Scheduler* sched = nullptr;

  asio::awaitable<net::DialResult<dial::SlotConnPtr>> DialContext(std::stop_token ctx, dial::Flow f) override {
    tcpDials++;
    auto fail = [](uint8_t rep, bool noAnswer = false) {
      return std::unexpected(net::dialError{rep, MakeError("dial failed"), noAnswer});
    };
    switch (f.DstPort) {
      case 1: {
        asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
        sock.connect(server->local_endpoint());
        co_return std::make_unique<dial::slotConn>(std::move(sock), sched->AcquireNamed(links::IPv4, "lo").value(),
                                                   links::IPv4, *sched, nullptr);
      }
      case 2:
        co_return fail(net::RepConnectionRefused);
      case 3:
        co_return fail(net::RepNetworkUnreachable);
      case 4:
        co_return fail(net::RepHostUnreachable);
      case 5:
        co_return fail(net::RepHostUnreachable, true);
      default: {
        asio::steady_timer wait(co_await asio::this_coro::executor);
        while (!ctx.stop_requested()) {
          wait.expires_after(5ms);
          co_await wait.async_wait(net::kNoThrow);
        }
        stopped++;
        co_return fail(net::RepGeneralFailure, true);
      }
    }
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
    so.lanes = {asio::any_io_executor(io.get_executor())};
    dialer->server = &server;
    dialer->sched = &sched;
    sched.Update({testing::MakeNic({.name = "lo", .ip4 = "127.0.0.1"})});
    if (!so.v6Allowed) so.v6Allowed = [this] { return v6.load(); };
    stack = std::make_unique<Stack>(dev, std::move(so));
    stack->SetDialer(dialer);
    ASSERT_FALSE(stack->Start(StackAddrs{ip("127.0.0.1"), ip("::1")}));
  }
  Packet parse(std::vector<std::byte>& raw) {
    Packet p;
    EXPECT_TRUE(Parse(raw, p));
    return p;
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread runner;
  testing::FakeClock clock;
  links::Scheduler sched{testing::TestOptions(clock)};
  asio::io_context serverIo;
  asio::ip::tcp::acceptor server{serverIo, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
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

// Echo requests are answered by their own family's builder: an IPv6 packet that claims to carry
// ICMPv4 gets no answer (its reply was once written past the end of a buffer).
TEST_F(StackTest, EchoRequestsAreAnsweredByFamily) {
  start();
  v6 = true;
  auto echo = [](const char* src, const char* dst, uint8_t proto, uint8_t type) {
    const bool v4 = ip(src).family == net::IPv4;
    const size_t ipLen = v4 ? 20 : 40;
    std::vector<std::byte> e(ipLen + 8);
    e[0] = std::byte{uint8_t(v4 ? 0x45 : 0x60)};
    if (v4) {
      e[3] = std::byte{uint8_t(e.size())};
      e[9] = std::byte{proto};
      std::memcpy(&e[12], ip(src).bytes.data(), 4);
      std::memcpy(&e[16], ip(dst).bytes.data(), 4);
    } else {
      e[5] = std::byte{8};
      e[6] = std::byte{proto};
      std::memcpy(&e[8], ip(src).bytes.data(), 16);
      std::memcpy(&e[24], ip(dst).bytes.data(), 16);
    }
    e[ipLen] = std::byte{type};
    return e;
  };
  dev->Inject(echo("fd6e:6d65:7267::1", "2001:db8::9", ProtoICMP, ICMPEchoRequest));
  EXPECT_FALSE(dev->Next(200ms)) << "ICMPv4 inside IPv6 was answered";
  dev->Inject(echo("fd6e:6d65:7267::1", "2001:db8::9", ProtoICMPv6, ICMPv6EchoRequest));
  std::optional<std::vector<std::byte>> reply = dev->Next();
  ASSERT_TRUE(reply);
  Packet p = parse(*reply);
  EXPECT_EQ(p.proto, ProtoICMPv6);
  EXPECT_EQ(p.dport, ICMPv6EchoReply);
  EXPECT_EQ(p.src, ip("2001:db8::9"));
  EXPECT_EQ(reply->size(), 48u);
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

// The program's SYN is held until the dial has an answer; a retransmission meanwhile is absorbed.
// Once connected, the SYN goes on to our listener, and the listener's answers go back to the
// program as if from its destination.
TEST_F(StackTest, ASynIsHeldUntilTheDialAnswersThenTranslatedToTheListenerAndBack) {
  start();
  // Port 9 never answers: the SYN and its retransmission stay held.
  dev->Inject(tcpSyn("10.0.0.5", 51000, "93.184.216.34", 9, 1000));
  dev->Inject(tcpSyn("10.0.0.5", 51000, "93.184.216.34", 9, 1000));
  EXPECT_FALSE(dev->Next(300ms)) << "a held SYN went on, or was answered";
  EXPECT_EQ(dialer->tcpDials, 1) << "the retransmitted SYN dialled again";

  dev->Inject(tcpSyn("10.0.0.5", 51001, "93.184.216.34", 1, 2000));
  std::optional<std::vector<std::byte>> out = dev->Next();
  ASSERT_TRUE(out);
  Packet p = parse(*out);
  EXPECT_EQ(p.dst, ip("127.0.0.1"));
  EXPECT_NE(p.src, ip("10.0.0.5"));
  EXPECT_EQ(p.tcpFlags, TCPSyn);
  EXPECT_EQ(p.seq, 2000u);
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
  EXPECT_EQ(p.sport, 1);
  EXPECT_EQ(p.dst, ip("10.0.0.5"));
  EXPECT_EQ(p.dport, 51001);
  // A segment of no known connection is reset.
  std::vector<std::byte> stray = tcpSegment(ip("10.0.0.5"), 51002, ip("93.184.216.34"), 80, TCPAck, 1);
  dev->Inject(stray);
  out = dev->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(parse(*out).tcpFlags & TCPRst, TCPRst);
}

// A failed dial is answered as the program's system would have been answered directly.
TEST_F(StackTest, AFailedDialIsAnsweredAsTheFarEndWouldHave) {
  start();
  v6 = true;
  struct Case {
    const char *src, *dst;
    uint16_t port;
    uint8_t proto, type, code;  // proto 0: nothing comes back
  } cases[] = {
      {"10.0.0.5", "10.9.0.1", 2, ProtoTCP, 0, 0},    // refused: a reset
      {"10.0.0.5", "10.77.0.1", 3, ProtoICMP, 3, 0},  // network unreachable
      {"10.0.0.5", "10.9.0.99", 4, ProtoICMP, 3, 1},  // host unreachable
      {"10.0.0.5", "10.9.0.98", 5, 0, 0, 0},          // no answer: nothing
      {"fd6e:6d65:7267::1", "2001:db8::1", 2, ProtoTCP, 0, 0},
      {"fd6e:6d65:7267::1", "2001:db8::77", 3, ProtoICMPv6, 1, 0},
      {"fd6e:6d65:7267::1", "2001:db8::99", 4, ProtoICMPv6, 1, 3},
  };
  uint16_t sport = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dst) + " port " + std::to_string(c.port));
    std::vector<std::byte> syn = tcpSyn(c.src, ++sport, c.dst, c.port, 7000);
    dev->Inject(syn);
    std::optional<std::vector<std::byte>> out = dev->Next(c.proto == 0 ? 300ms : 3000ms);
    if (c.proto == 0) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    Packet p = parse(*out);
    EXPECT_EQ(p.proto, c.proto);
    EXPECT_EQ(p.src, ip(c.dst));
    EXPECT_EQ(p.dst, ip(c.src));
    if (c.proto == ProtoTCP) {
      EXPECT_EQ(p.tcpFlags, TCPRst | TCPAck);
      EXPECT_EQ(p.dport, sport);
    } else {
      EXPECT_EQ(p.dport, c.type);
      EXPECT_EQ((*out)[p.l4 + 1], std::byte{c.code});
      EXPECT_TRUE(std::equal(syn.begin(), syn.end(), out->begin() + std::ptrdiff_t(p.l4 + 8))) << "the SYN is quoted";
    }
  }
}

// A program that gives up (a reset) while its dial runs stops the dial; at the source's limit of
// connections not yet accepted, a new SYN evicts the oldest, whose dial stops too.
TEST_F(StackTest, ResetsAndEvictionsStopTheirDials) {
  StackOptions so;
  so.maxPending = 2;
  start(so);
  dev->Inject(tcpSyn("10.0.0.5", 50001, "10.9.0.1", 9, 1));
  for (int i = 0; i < 100 && dialer->tcpDials < 1; i++) std::this_thread::sleep_for(10ms);
  dev->Inject(tcpSegment(ip("10.0.0.5"), 50001, ip("10.9.0.1"), 9, TCPRst, 2));
  for (int i = 0; i < 100 && dialer->stopped < 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dialer->stopped, 1) << "the program's reset did not stop its dial";
  EXPECT_FALSE(dev->Next(100ms)) << "a dial the program gave up was answered";

  for (uint16_t port = 50002; port <= 50004; port++) dev->Inject(tcpSyn("10.0.0.5", port, "10.9.0.1", 9, 1));
  for (int i = 0; i < 100 && dialer->stopped < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dialer->tcpDials, 4);
  EXPECT_EQ(dialer->stopped, 2) << "the third SYN did not evict the oldest";
  // Another source has its own limit.
  dev->Inject(tcpSyn("10.0.0.6", 50005, "10.9.0.1", 9, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dialer->stopped, 2);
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

// A datagram larger than the adapter's MTU arrives in fragments and leaves whole; the answer, as
// large, comes back in fragments no larger than the MTU.
TEST_F(StackTest, DatagramsLargerThanTheMtuGetThroughBothWays) {
  start();
  asio::io_context local;
  udp::socket server(local, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = server.local_endpoint().port();
  std::string big(9000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  std::vector<std::vector<std::byte>> pieces;
  Fragment(udpPacket("10.0.0.5", 4000, "127.0.0.1", port, big), 1500, 42, pieces);
  ASSERT_GT(pieces.size(), 1u);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) dev->Inject(*it);  // last first
  std::vector<char> buf(65536);
  udp::endpoint from;
  size_t n = server.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string_view(buf.data(), n), big);
  server.send_to(asio::buffer(big), from);
  Reassembler r;
  std::vector<std::byte> whole;
  for (int i = 0; i < 20; i++) {
    std::optional<std::vector<std::byte>> f = dev->Next();
    ASSERT_TRUE(f);
    EXPECT_LE(f->size(), 1500u);
    Packet p = parse(*f);
    ASSERT_TRUE(p.fragment);
    if (r.Add(p, {}, whole)) break;
  }
  Packet p = parse(whole);
  EXPECT_EQ(p.dport, 4000);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(p.payload().data()), p.payload().size()), big);
}

// A full session table makes room: the least recently used session that is idle goes first, a
// busy one stays, and the new flow gets its session. When every session is busy, the new flow's
// datagram is the one dropped (and counted).
TEST_F(StackTest, AFullSessionTableEndsItsIdlestSessionForANewFlow) {
  StackOptions so;
  so.maxSessions = 2;
  so.udpIdle = 1200ms;  // a session counts as busy for 200 ms after its last datagram
  start(so);
  asio::io_context local;
  udp::socket server(local, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = server.local_endpoint().port();
  std::array<char, 64> buf;
  udp::endpoint from;
  auto received = [&] {
    size_t n = server.receive_from(asio::buffer(buf), from);
    return std::string(buf.data(), n);
  };
  dev->Inject(udpPacket("10.0.0.5", 4001, "127.0.0.1", port, "idle"));
  EXPECT_EQ(received(), "idle");
  std::this_thread::sleep_for(400ms);
  dev->Inject(udpPacket("10.0.0.5", 4002, "127.0.0.1", port, "busy"));
  EXPECT_EQ(received(), "busy");
  server.send_to(asio::buffer("reply", 5), from);
  ASSERT_TRUE(dev->Next());
  dev->Inject(udpPacket("10.0.0.5", 4003, "127.0.0.1", port, "new"));
  EXPECT_EQ(received(), "new") << "the new flow got no session";
  for (int i = 0; i < 100 && dialer->closes < 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dialer->closes, 1);
  EXPECT_EQ(stack->Stats().udpEvicted, 1u);
  // The busy session is still there: its datagram needs no new session.
  dev->Inject(udpPacket("10.0.0.5", 4002, "127.0.0.1", port, "still"));
  EXPECT_EQ(received(), "still");
  EXPECT_EQ(dialer->udpDials, 3);
  // Both sessions busy now: a fourth flow is turned away, and both stay.
  dev->Inject(udpPacket("10.0.0.5", 4003, "127.0.0.1", port, "again"));
  EXPECT_EQ(received(), "again");
  dev->Inject(udpPacket("10.0.0.5", 4004, "127.0.0.1", port, "turned away"));
  dev->Inject(udpPacket("10.0.0.5", 4003, "127.0.0.1", port, "kept"));
  EXPECT_EQ(received(), "kept");
  EXPECT_EQ(stack->Stats().udpDropped, 1u);
  EXPECT_EQ(stack->Stats().udpEvicted, 1u);
  EXPECT_EQ(dialer->udpDials, 3);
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
  so.lanes = {io.get_executor()};
  stack = std::make_unique<Stack>(dev, std::move(so));
  // An address this machine does not have.
  Error e = stack->Start(StackAddrs{ip("127.0.0.1"), ip("fd6e:6d65:7267::1")});
  EXPECT_THAT(e.message, ::testing::StartsWith("listen on fd6e:6d65:7267::1: "));
}

}  // namespace
}  // namespace lc::tun
