// Outbound connections and failover over the loopback interface: addresses 127.0.0.2 and 127.0.0.3
// stand for two adapters (index 0, so nothing is pinned to an interface), 203.0.113.71 for an adapter
// whose address is gone (binding it fails with "address not available"). Which adapter carried a
// connection is its local address.

#include "dial/balancer.h"

#include <future>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include "support/links.h"
#include "support/net.h"
#include "support/shaping.h"

namespace lc::dial {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using links::Bucket;
using links::IPv4;
using links::IPv6;
using links::Scheduler;
using links::SlotPtr;
using net::DialResult;
using net::FlowErrc;
using net::RepConnectionRefused;
using net::RepGeneralFailure;
using net::RepNetworkUnreachable;
using shaping::AppMeter;
using testing::FakeClock;
using testing::Find;
using testing::G;
using ::testing::HasSubstr;
using testing::MakeNic;
using testing::RefusingEndpoint;
using testing::RunAwait;
using testing::TestOptions;

class BalancerTest : public ::testing::Test {
 protected:
  asio::io_context io;
  tcp::acceptor listener{io, tcp::endpoint(testing::kLoopback, 0)};  // the kernel completes handshakes
  FakeClock clock;
  Scheduler s{TestOptions(clock)};
  RouteNotes notes{clock.Func()};
  std::vector<std::string> printed;
  testing::VirtualPacer pacer;
  Balancer b{s, {.connectTimeout = 8s, .failCooldown = 15s, .notes = &notes, .pacer = &pacer}};

  void SetUp() override {
    notes.SetPrinter([this](std::string_view line) { printed.emplace_back(line); });
  }
  // Adapters by name and address; the first listed is "up", the rest still "checking", so the
  // balanced choice takes the first before the others.
  void Adapters(std::vector<std::pair<std::string, std::string>> list, nics::Kind kind = nics::Kind::Internet) {
    std::vector<nics::Nic> nics;
    for (const auto& [name, ip] : list) nics.push_back(MakeNic({.name = name, .ip4 = ip, .kind = kind}));
    s.Update(nics);
    s.SetState(*Find(s, list.front().first), IPv4, true);
  }
  uint16_t port() const { return listener.local_endpoint().port(); }
  DialResult<RawConn> Dial(std::string host, uint16_t p) { return *RunAwait(io, b.DialTCP({}, std::move(host), p)); }
  DialResult<SlotConnPtr> Via(Route r, uint16_t p = 0) {
    return *RunAwait(io, b.DialVia({}, "127.0.0.1", p == 0 ? port() : p, std::move(r)));
  }
  Result<std::unique_ptr<slotPacketConn>> Udp(links::Family f) { return *RunAwait(io, b.ListenUDP(f)); }
  Result<std::unique_ptr<slotPacketConn>> UdpVia(links::Family f, Route r) {
    return *RunAwait(io, b.ListenUDPVia(f, std::move(r)));
  }
  // Wine (8) lets a datagram socket bind an address the machine does not have.
  bool UdpBindsAnyAddress() {
    asio::ip::udp::socket u(io, asio::ip::udp::v4());
    std::error_code ec;
    u.bind(asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.71"), 0), ec);
    return !ec;
  }
  static std::string Local(tcp::socket& sock) { return sock.local_endpoint().address().to_string(); }
};

TEST_F(BalancerTest, BalancedConnectionHoldsItsSlot) {
  Adapters({{"a", "127.0.0.2"}});
  auto c = Dial("127.0.0.1", port());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Local(c->sock), "127.0.0.2");
  EXPECT_EQ(c->slot->Name, "a");
  EXPECT_EQ(c->fam, IPv4);
  EXPECT_EQ(c->slot->active, 1);
  Scheduler::ReleaseFor(*c->slot, c->fam);
  EXPECT_EQ(c->slot->active, 0);

  // A name is looked up over IPv4; an IPv4-mapped literal is connected as IPv4.
  c = Dial("localhost", port());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->fam, IPv4);
  EXPECT_EQ(c->sock.remote_endpoint().address().to_string(), "127.0.0.1");
  c = Dial("::ffff:127.0.0.1", port());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->fam, IPv4);
}

// Lookups run side by side, each under its own deadline: one slow answer holds up no other dial.
TEST_F(BalancerTest, ASlowLookupHoldsUpNoOtherDial) {
  Adapters({{"a", "127.0.0.2"}});
  asio::thread_pool lookups(2);  // joined before the io_context goes: lookups post back to it
  testing::Gate release;         // opened before the pool joins
  std::shared_future<void> gate = release.Waiter();
  Balancer named{s,
                 {.connectTimeout = 8s,
                  .failCooldown = 15s,
                  .notes = &notes,
                  .pacer = &pacer,
                  .lookups = lookups.get_executor(),
                  .lookup = [gate](const std::string& host) {
                    if (host == "slow.test") gate.wait();
                    return std::pair(std::vector{testing::kLoopback}, std::error_code{});
                  }}};
  std::optional<DialResult<RawConn>> slow, fast;
  asio::co_spawn(
      asio::make_strand(io), [&]() -> asio::awaitable<void> { slow = co_await named.DialTCP({}, "slow.test", port()); },
      asio::detached);
  asio::co_spawn(
      asio::make_strand(io), [&]() -> asio::awaitable<void> { fast = co_await named.DialTCP({}, "fast.test", port()); },
      asio::detached);
  io.restart();
  for (int i = 0; i < 500 && !fast; i++) io.run_for(10ms);
  ASSERT_TRUE(fast) << "a fast lookup waited for a slow one";
  EXPECT_TRUE(*fast);
  EXPECT_FALSE(slow);
  release.Open();
  for (int i = 0; i < 500 && !slow; i++) io.run_for(10ms);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(*slow);
}

// A lookup that outlasts the connect timeout fails the attempt with the timeout; the lookup itself
// is left to finish on its own.
TEST_F(BalancerTest, ALookupPastTheTimeoutIsAnIoTimeout) {
  Adapters({{"a", "127.0.0.2"}});
  asio::thread_pool lookups(1);  // joined before the io_context goes: lookups post back to it
  testing::Gate release;         // opened before the pool joins
  std::shared_future<void> gate = release.Waiter();
  Balancer named{s,
                 {.connectTimeout = 100ms,
                  .failCooldown = 15s,
                  .notes = &notes,
                  .pacer = &pacer,
                  .lookups = lookups.get_executor(),
                  .lookup = [gate](const std::string&) {
                    gate.wait();
                    return std::pair(std::vector{testing::kLoopback}, std::error_code{});
                  }}};
  auto c = *RunAwait(io, named.DialTCP({}, "slow.test", port()));
  release.Open();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, net::RepHostUnreachable);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("look up slow.test: timed out after "));
}

TEST_F(BalancerTest, BrokenAdapterCoolsDownAndTheNextIsTried) {
  Adapters({{"gone", "203.0.113.71"}, {"a", "127.0.0.2"}});
  auto c = Dial("127.0.0.1", port());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Local(c->sock), "127.0.0.2");
  SlotPtr gone = Find(s, "gone");
  EXPECT_EQ(gone->failed, 1);
  EXPECT_EQ(gone->active, 0);
  // In its cool-down the adapter is skipped by pools and by name.
  auto named = s.AcquireNamed(IPv4, "gone");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(), "adapter \"gone\" unavailable: link error, retrying shortly");
  clock.Advance(15s);
  EXPECT_TRUE(s.AcquireNamed(IPv4, "gone"));
  EXPECT_TRUE(printed.empty());  // the balanced dialer prints no notes
}

TEST_F(BalancerTest, RefusalFailsAtOnceAndEveryAdapterGoneFailsWithTheLast) {
  Adapters({{"a", "127.0.0.2"}, {"b", "127.0.0.3"}});
  auto c = Dial("127.0.0.1", RefusingEndpoint(io).port());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepConnectionRefused);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("connect to 127.0.0.1:"));
  EXPECT_EQ(Find(s, "a")->total + Find(s, "b")->total, 1);  // no second adapter
  EXPECT_EQ(Find(s, "a")->failed + Find(s, "b")->failed, 0);

  Adapters({{"gone", "203.0.113.71"}, {"gone2", "203.0.113.72"}});
  c = Dial("127.0.0.1", port());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepNetworkUnreachable);
  EXPECT_THAT(c.error().Message(), HasSubstr(": bind on 203.0.113.7"));
}

TEST_F(BalancerTest, NoAdapterForTheFamily) {
  auto c = Dial("127.0.0.1", port());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepGeneralFailure);
  EXPECT_EQ(c.error().Message(), "no usable network adapter");
  Adapters({{"a", "127.0.0.2"}});
  c = Dial("::1", port());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepNetworkUnreachable);
  EXPECT_EQ(c.error().Message(), "no usable IPv6 adapter");
}

TEST_F(BalancerTest, CancelledContextEndsTheDial) {
  Adapters({{"a", "127.0.0.2"}, {"b", "127.0.0.3"}});
  std::stop_source stop;
  stop.request_stop();
  auto c = *RunAwait(io, b.DialTCP(stop.get_token(), "127.0.0.1", port()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepGeneralFailure);
  EXPECT_THAT(c.error().Message(), HasSubstr(": cancelled"));
  EXPECT_EQ(Find(s, "a")->total + Find(s, "b")->total, 1);  // no further adapter
  EXPECT_EQ(Find(s, "a")->active + Find(s, "b")->active, 0);
}

TEST_F(BalancerTest, PinnedWithFailover) {
  Adapters({{"wifi", "127.0.0.2"}, {"eth", "127.0.0.3"}});
  s.SetState(*Find(s, "wifi"), IPv4, false);  // "no internet"
  Route r{.Adapter = "wifi", .Failover = {"eth"}};
  auto c = Via(r);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Local((*c)->socket()), "127.0.0.3");
  EXPECT_EQ((*c)->flowActivity(), nullptr);  // not tracked: it counts as load while held
  EXPECT_EQ(printed,
            (std::vector<std::string>{"failover: adapter \"wifi\" unavailable: no internet, using \"eth\" instead\n"}));
  // Within 5 seconds the same note is not printed again.
  clock.Advance(4s);
  ASSERT_TRUE(Via(r));
  EXPECT_EQ(printed.size(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(Via(r));
  EXPECT_EQ(printed.size(), 2u);
}

TEST_F(BalancerTest, ChainExhausted) {
  Adapters({{"net", "127.0.0.2"}, {"wifi", "127.0.0.3"}, {"gone", "203.0.113.71"}});
  s.SetState(*Find(s, "wifi"), IPv4, false);
  Route r{.Adapter = "wifi", .Failover = {"gone"}};
  auto c = Via(r);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepNetworkUnreachable);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_THAT(printed[0], ::testing::StartsWith("blocked: connect to "));
  EXPECT_THAT(printed[0], ::testing::EndsWith(", and the rule allows no other adapter\n"));
  EXPECT_EQ(Find(s, "gone")->failed, 1);

  // Merge: over all internet adapters instead (the only one left is "net").
  printed.clear();
  r.OnDown = OnDown::Merge;
  c = Via(r);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Local((*c)->socket()), "127.0.0.2");
  EXPECT_NE((*c)->flowActivity(), nullptr);  // the balanced path is tracked
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_THAT(printed[0], ::testing::EndsWith(", balancing across all adapters\n"));

  // An unknown name and nothing else: reply 3 with the choice's error.
  printed.clear();
  c = Via(Route{.Adapter = "nope"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepNetworkUnreachable);
  EXPECT_EQ(c.error().Message(), "adapter \"nope\" unavailable: not connected");
}

TEST_F(BalancerTest, ChainStopsAtARefusal) {
  Adapters({{"a", "127.0.0.2"}, {"b", "127.0.0.3"}});
  auto c = Via(Route{.Adapter = "a", .Failover = {"b"}}, RefusingEndpoint(io).port());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepConnectionRefused);
  EXPECT_EQ(Find(s, "b")->total, 0);
  EXPECT_TRUE(printed.empty());
}

TEST_F(BalancerTest, PoolSkipsABrokenMemberAndStopsAtARefusal) {
  Adapters({{"gone", "203.0.113.71"}, {"a", "127.0.0.2"}, {"b", "127.0.0.3"}});
  Route r{.Pool = {"gone", "a"}};
  auto c = Via(r);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Local((*c)->socket()), "127.0.0.2");
  EXPECT_EQ(Find(s, "gone")->failed, 1);
  EXPECT_EQ(Find(s, "b")->total, 0);  // not in the pool

  c = Via(r, RefusingEndpoint(io).port());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepConnectionRefused);
  EXPECT_EQ(Find(s, "a")->total, 2);

  // Only the cooling member left: nothing can be picked.
  c = Via(Route{.Pool = {"gone", "lost"}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepNetworkUnreachable);
  EXPECT_EQ(c.error().Message(), "no adapter in [gone, lost] can carry this flow");
  EXPECT_EQ(printed.back(),
            "blocked: no adapter in [gone, lost] can carry this flow, and the rule allows no other "
            "adapter\n");
}

TEST_F(BalancerTest, FastestIgnoresThePinnedAdapter) {
  Adapters({{"a", "127.0.0.2"}, {"b", "127.0.0.3"}});
  Find(s, "b")->noteRTT(IPv4, 1000000);
  Find(s, "a")->noteRTT(IPv4, 9000000);
  auto c = Via(Route{.Adapter = "a", .Fastest = true});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Local((*c)->socket()), "127.0.0.3");
}

TEST_F(BalancerTest, DenyRefusesWithItsText) {
  Adapters({{"a", "127.0.0.2"}});
  auto c = Via(Route{.Deny = "data cap reached"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rep, RepGeneralFailure);
  EXPECT_EQ(c.error().Message(), "data cap reached");
  auto u = UdpVia(IPv4, Route{.Deny = "data cap reached"});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "data cap reached");
  EXPECT_EQ(Find(s, "a")->total, 0);
}

TEST_F(BalancerTest, WrapperReleasesOnceAndCounts) {
  Adapters({{"a", "127.0.0.2"}});
  auto c = *RunAwait(io, b.DialBalanced({}, "127.0.0.1", port()));
  ASSERT_TRUE(c) << c.error().Message();
  SlotPtr sl = Find(s, "a");
  tcp::socket peer = listener.accept();
  EXPECT_EQ(sl->active, 1);

  auto [n, ec] = *RunAwait(io, (*c)->Write(asio::buffer("hello", 5)));
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE(ec);
  asio::write(peer, asio::buffer("abc", 3));
  char buf[16];
  auto [got, rec] = *RunAwait(io, (*c)->Read(asio::buffer(buf)));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(sl->bytesOut[IPv4], 5);
  EXPECT_EQ(sl->bytesIn[IPv4], 3);
  EXPECT_EQ((*c)->flowActivity()->bytes, 8);

  // The half-close gives the slot back; the full close later does not do it again.
  EXPECT_FALSE((*c)->CloseWrite());
  EXPECT_EQ(sl->active, 0);
  (*c)->Close();
  c->reset();
  EXPECT_EQ(sl->active, 0);
  EXPECT_EQ(sl->actF[IPv4], 0);
}

TEST_F(BalancerTest, MeteredConnection) {
  Adapters({{"a", "127.0.0.2"}});
  auto meter = std::make_shared<AppMeter>("app.exe", "/opt/app.exe");
  auto c = Via(Route{.Meter = meter});
  ASSERT_TRUE(c) << c.error().Message();
  tcp::socket peer = listener.accept();
  EXPECT_EQ(meter->flows, 1);
  EXPECT_EQ(meter->Via(), (std::map<std::string, int64_t>{{"a", 1}}));

  auto [n, ec] = *RunAwait(io, (*c)->Write(asio::buffer("hello", 5)));
  EXPECT_EQ(n, 5u);
  asio::write(peer, asio::buffer("abc", 3));
  char buf[16];
  auto [got, rec] = *RunAwait(io, (*c)->Read(asio::buffer(buf)));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(meter->out, 5);
  EXPECT_EQ(meter->in, 3);
  EXPECT_EQ(meter->findAdapter("a")->out, 5);
  EXPECT_EQ(meter->findAdapter("a")->in, 3);
  EXPECT_EQ(Find(s, "a")->bytesOut[IPv4], 5);

  // The data cap: neither direction moves any more.
  meter->SetDenied(true);
  auto [dn, dec] = *RunAwait(io, (*c)->Write(asio::buffer("more", 4)));
  EXPECT_EQ(dn, 0u);
  EXPECT_EQ(dec, std::error_code(FlowErrc::dataCap));
  EXPECT_EQ(dec.message(), "data cap reached");
  asio::write(peer, asio::buffer("xyz", 3));
  auto [rn, rdec] = *RunAwait(io, (*c)->Read(asio::buffer(buf)));
  EXPECT_EQ(rn, 0u);
  EXPECT_EQ(rdec, std::error_code(FlowErrc::dataCap));
  EXPECT_EQ(meter->out, 5);

  // The first half-close counts the flow out; the close does not again.
  (*c)->CloseRead();
  EXPECT_EQ(meter->flows, 0);
  (*c)->Close();
  c->reset();
  EXPECT_EQ(meter->flows, 0);
  EXPECT_EQ(Find(s, "a")->active, 0);
}

TEST_F(BalancerTest, CappedReadsGoInPacingSteps) {
  Adapters({{"a", "127.0.0.2"}});
  Find(s, "a")->setLimit(10, 10, pacer.Now());  // a pacing step of 16 KiB
  auto c = *RunAwait(io, b.DialBalanced({}, "127.0.0.1", port()));
  ASSERT_TRUE(c) << c.error().Message();
  tcp::socket peer = listener.accept();
  std::vector<char> data(100000, 'x'), buf(65536);
  asio::write(peer, asio::buffer(data));
  auto [n, ec] = *RunAwait(io, (*c)->Read(asio::buffer(buf)));
  EXPECT_EQ(n, 16384u);
  // 64 KiB written in 16 KiB pieces through the send bucket: the virtual pacer slept for what the
  // burst did not cover.
  auto [w, wec] = *RunAwait(io, (*c)->Write(asio::buffer(buf)));
  EXPECT_EQ(w, buf.size());
  EXPECT_GT(pacer.Slept(), Duration::zero());
}

// A write that waits on a cap of a few bytes per second lasts for hours; closing the connection ends
// it at once (on the real clock, with the system pacer).
TEST_F(BalancerTest, ClosingEndsAWriteWaitingForATinyCap) {
  Adapters({{"a", "127.0.0.2"}});
  Balancer real{s, {.notes = &notes}};
  Find(s, "a")->setLimit(0, 0.0001, links::PacingNow());  // 12.5 bytes per second up
  auto c = *RunAwait(io, real.DialBalanced({}, "127.0.0.1", port()));
  ASSERT_TRUE(c) << c.error().Message();
  slotConn& conn = **c;
  auto strand = conn.socket().get_executor();
  std::optional<std::pair<size_t, std::error_code>> wrote;
  std::vector<char> data(100000, 'x');
  asio::co_spawn(
      strand, [&]() -> asio::awaitable<void> { wrote = co_await conn.Write(asio::buffer(data)); }, asio::detached);
  io.restart();
  io.run_for(100ms);
  EXPECT_FALSE(wrote);  // the burst went, the rest waits
  asio::post(strand, [&] { conn.Close(); });
  io.run_for(5s);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->first, 16384u);
  EXPECT_EQ(wrote->second, asio::error::operation_aborted);
  EXPECT_EQ(Find(s, "a")->active, 0);
}

TEST_F(BalancerTest, SmallDatagramsSkipTheAdapterCap) {
  Adapters({{"a", "127.0.0.2"}});
  SlotPtr a = Find(s, "a");
  a->setLimit(1, 1, pacer.Now());  // 1 Mbit/s each way
  auto meter = std::make_shared<AppMeter>("dns.exe", "/opt/dns.exe");
  auto u = UdpVia(IPv4, Route{.Meter = meter});
  ASSERT_TRUE(u) << u.error().message;
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(testing::kLoopback, 0));
  auto tokens = [&] {
    Bucket& out = *a->limit.load()->out;
    std::lock_guard lock(out.mu);
    return out.tokens;
  };
  const double burst = tokens();
  std::vector<uint8_t> data(513);
  RunAwait(io, (*u)->WriteTo(asio::buffer(data.data(), 512), peer.local_endpoint()));
  EXPECT_EQ(tokens(), burst);
  RunAwait(io, (*u)->WriteTo(asio::buffer(data.data(), 513), peer.local_endpoint()));
  EXPECT_EQ(tokens(), burst - 513);
  EXPECT_EQ(meter->out, 1025);
  EXPECT_EQ(meter->flows, 1);
  (*u)->Close();
  EXPECT_EQ(meter->flows, 0);

  meter->SetDenied(true);
  u = UdpVia(IPv4, Route{.Meter = meter});
  ASSERT_TRUE(u);
  auto [n, ec] = *RunAwait(io, (*u)->WriteTo(asio::buffer(data.data(), 10), peer.local_endpoint()));
  EXPECT_EQ(ec, std::error_code(FlowErrc::dataCap));
}

TEST_F(BalancerTest, BalancedUdpNeverHoldsItsSlot) {
  Adapters({{"a", "127.0.0.2"}});
  auto u = Udp(IPv4);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ((*u)->LocalAddr().address().to_string(), "127.0.0.2");
  EXPECT_EQ(Find(s, "a")->active, 0);
  EXPECT_EQ(Find(s, "a")->total, 1);

  // Datagrams are counted on the slot.
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(testing::kLoopback, 0));
  auto [n, ec] = *RunAwait(io, (*u)->WriteTo(asio::buffer("ping", 4), peer.local_endpoint()));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(Find(s, "a")->bytesOut[IPv4], 4);
  char buf[8];
  peer.send_to(asio::buffer("pong!", 5), (*u)->LocalAddr());
  auto [got, from, rec] = *RunAwait(io, (*u)->ReadFrom(asio::buffer(buf)));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(from, peer.local_endpoint());
  EXPECT_EQ(Find(s, "a")->bytesIn[IPv4], 5);

  auto none = Udp(IPv6);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no usable network adapter");
}

TEST_F(BalancerTest, UdpForARoute) {
  Adapters({{"wifi", "127.0.0.2"}, {"eth", "127.0.0.3"}});
  s.SetState(*Find(s, "wifi"), IPv4, false);
  auto u = UdpVia(IPv4, Route{.Adapter = "wifi", .Failover = {"eth"}});
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ((*u)->LocalAddr().address().to_string(), "127.0.0.3");
  EXPECT_EQ(printed.back(), "failover: adapter \"wifi\" unavailable: no internet, using \"eth\" instead\n");

  u = UdpVia(IPv4, Route{.Adapter = "wifi"});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "adapter \"wifi\" unavailable: no internet");
  EXPECT_EQ(printed.back(),
            "blocked: adapter \"wifi\" unavailable: no internet, and the rule allows no other adapter\n");
  u = UdpVia(IPv4, Route{.Adapter = "wifi", .OnDown = OnDown::Merge});
  ASSERT_TRUE(u) << u.error().message;
  u = UdpVia(IPv4, Route{.Pool = {"wifi"}, .OnDown = OnDown::Merge});
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(printed.back(), "failover: no adapter in [wifi] can carry this flow, balancing across all adapters\n");
  EXPECT_EQ(Find(s, "eth")->active + Find(s, "wifi")->active, 0);
}

TEST_F(BalancerTest, UdpBindFailureMovesOnAndCoolsDown) {
  if (UdpBindsAnyAddress()) GTEST_SKIP() << "this system binds datagram sockets to addresses it does not have";
  Adapters({{"gone", "203.0.113.71"}, {"a", "127.0.0.2"}, {"b", "127.0.0.3"}});
  auto u = Udp(IPv4);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_NE((*u)->LocalAddr().address().to_string(), "203.0.113.71");
  EXPECT_EQ(Find(s, "gone")->failed, 1);
  EXPECT_EQ(Find(s, "gone")->active, 0);

  clock.Advance(15s);
  s.SetState(*Find(s, "gone"), IPv4, true);
  u = UdpVia(IPv4, Route{.Pool = {"gone", "b"}});
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ((*u)->LocalAddr().address().to_string(), "127.0.0.3");
  EXPECT_EQ(Find(s, "gone")->failed, 2);

  clock.Advance(15s);
  u = UdpVia(IPv4, Route{.Adapter = "gone", .Failover = {"a"}});
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ((*u)->LocalAddr().address().to_string(), "127.0.0.2");
  EXPECT_THAT(printed.back(), ::testing::EndsWith(", using \"a\" instead\n"));
}

}  // namespace
}  // namespace lc::dial
