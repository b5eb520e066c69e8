/*
 * Tests how adapter caps on a Slot, per-program caps on an AppMeter and per-adapter caps inside
 * the meter pace TCP and UDP traffic on a virtual clock. Each test sets caps through cap() or the
 * meter's setters and runs one pacing coroutine to completion with RunCo. It then checks the byte
 * counters and the sleeps the VirtualPacer recorded. Caps given to cap() and SetAdapterLimits are
 * in Mbit/s, while SetLimits takes bytes per second.
 */
#include "shaping/pacing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/links.h"
#include "support/net.h"
#include "support/shaping.h"

namespace lc::shaping {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RunCo;
using testing::ScriptedWriter;
using testing::VirtualPacer;

// One capped adapter and one program on a virtual clock.
class PacingTest : public ::testing::Test {
 protected:
  // Both caps take effect at the pacer's current virtual time, so buckets start full at that
  // instant; a zero direction is left without a bucket.
  void cap(double down, double up) { sl.setLimit(down, up, pacer.now); }
  // Empties the slot's bucket for the direction.
  void drain(Direction d) {
    // Needs a cap in direction d, since the loaded pair and its bucket are dereferenced. Taking
    // the whole burst leaves zero tokens, so the next paced call must sleep.
    Bucket* b = bucketOf(*sl.limit.load(), d);
    (void)takeWait(*b, static_cast<int64_t>(b->burst), pacer.now);
  }

  // Sleeps on the pacer advance its virtual clock and are recorded in sleeps, so no test waits in
  // real time.
  VirtualPacer pacer;
  Slot sl{"Wi-Fi", 3};
  AppMeterPtr meter = std::make_shared<AppMeter>("tool.exe", "C:\\Apps\\tool.exe");
};

TEST_F(PacingTest, TenMbitDownCutsReadsToTheStepAndSettlesAtTheCap) {
  cap(10, 0);
  std::shared_ptr<const LimitPair> p = sl.limit.load();
  EXPECT_EQ(p->in->rate, 1250000);
  EXPECT_EQ(p->in->burst, 62500);
  EXPECT_EQ(p->chunkIn, 16384);
  EXPECT_FALSE(p->out);
  // With a down cap, a read is cut to the chunk of 16384; a smaller request passes unchanged.
  EXPECT_EQ(tcpReadLimit(sl, 65536), 16384u);
  EXPECT_EQ(tcpReadLimit(sl, 4096), 4096u);

  // Twenty full reads: the first 62500 bytes pass as a burst, the rest at exactly 1250000 bytes/s.
  for (int i = 0; i < 20; i++) RunCo(afterTcpRead(sl, IPv4, nullptr, 16384, nullptr, pacer));
  EXPECT_EQ(sl.bytesIn[IPv4], 327680);
  // 20 × 16384 = 327680; the burst covers 62500 and the remaining 265180 bytes at 1250000 bytes/s
  // take 212.144 ms.
  EXPECT_EQ(pacer.Slept(), 212144000ns);  // (327680 - 62500) / 1250000 s
  // Three reads (49152 bytes) fit in the burst; the fourth overruns it, so each of the last 17
  // reads sleeps.
  EXPECT_EQ(pacer.sleeps.size(), 17u);
}

TEST_F(PacingTest, UpOnlyCapPacesOnlySends) {
  cap(0, 5);
  EXPECT_EQ(tcpReadLimit(sl, 65536), 65536u);
  RunCo(afterTcpRead(sl, IPv4, nullptr, 1000000, nullptr, pacer));
  RunCo(afterUdpReceive(sl, IPv4, nullptr, 1400, nullptr, pacer));
  EXPECT_THAT(pacer.sleeps, IsEmpty());

  const std::vector<char> data(100000, 'x');
  ScriptedWriter w;
  auto [n, err] = RunCo(meteredWrite(sl, IPv6, nullptr, w, asio::buffer(data), nullptr, pacer));
  EXPECT_EQ(n, 100000u);
  EXPECT_FALSE(err);
  // 100000 = 6 × 16384 + 1696, so the write goes out in pieces of one send chunk.
  EXPECT_THAT(w.pieces, ElementsAre(16384, 16384, 16384, 16384, 16384, 16384, 1696));
  // 5 Mbit/s is 625000 bytes/s with a burst of 31250.
  EXPECT_EQ(pacer.Slept(), 110ms);  // (100000 - 31250) / 625000 s
  EXPECT_EQ(sl.bytesOut[IPv6], 100000);
}

TEST_F(PacingTest, SmallDatagramsSkipAdapterPacing) {
  cap(1, 1);
  struct Case {
    bool receive;
    size_t size;
    bool paced;
  };
  // The boundary lies between 512 and 513 bytes in both directions; draining the bucket first
  // means any paced datagram is seen as a sleep.
  for (Case c : {Case{true, 400, false}, Case{true, 512, false}, Case{true, 513, true}, Case{true, 1400, true},
                 Case{false, 400, false}, Case{false, 512, false}, Case{false, 513, true}, Case{false, 1400, true}}) {
    SCOPED_TRACE(::testing::Message() << (c.receive ? "receive " : "send ") << c.size);
    drain(c.receive ? Direction::In : Direction::Out);
    pacer.sleeps.clear();
    if (c.receive) {
      RunCo(afterUdpReceive(sl, IPv4, nullptr, c.size, nullptr, pacer));
    } else {
      EXPECT_FALSE(RunCo(beforeUdpSend(sl, nullptr, c.size, nullptr, pacer)));
    }
    EXPECT_EQ(!pacer.sleeps.empty(), c.paced);
  }
}

TEST_F(PacingTest, ProgramCapWaitsInStepsOfItsBurst) {
  meter->SetLimits(125000, 125000);  // 1 Mbit/s
  LimiterPtr out = meter->limOut.load();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Rate(), 125000);
  // 1 Mbit/s gets the smallest burst, 65536, rather than a share of its rate.
  EXPECT_EQ(out->Burst(), 65536);

  auto b = bindMeter(meter, "Wi-Fi");
  EXPECT_FALSE(RunCo(beforeTcpWrite(b.get(), 200000, nullptr, pacer)));
  // The first 65536 bytes pass; two more full steps wait 65536 / 125000 s each, and the last 3392
  // bytes wait 27.136 ms.
  EXPECT_THAT(pacer.sleeps, ElementsAre(524288000ns, 524288000ns, 27136000ns));
}

TEST_F(PacingTest, ReceivedBytesPassTheProgramThenTheAdapterLimiterThenTheSlot) {
  meter->SetLimits(125000, 0);
  meter->SetAdapterLimits({{"wi-fi", {2, 0}}});  // 250000 bytes/s, burst 65536
  cap(10, 0);
  drain(Direction::In);
  auto b = bindMeter(meter, "Wi-Fi");
  RunCo(afterTcpRead(sl, IPv4, b.get(), 100000, nullptr, pacer));
  // Each limiter lets 65536 bytes through and holds back the remaining 34464; the slot's bucket,
  // refilled meanwhile, holds back the part above its burst.
  ASSERT_GE(pacer.sleeps.size(), 2u);
  // 34464 / 125000 s at the program limiter.
  EXPECT_EQ(pacer.sleeps[0], 275712000ns);
  // 34464 / 250000 s at the adapter limiter; during both waits the drained slot bucket refills
  // past its burst of 62500.
  EXPECT_EQ(pacer.sleeps[1], 137856000ns);
  EXPECT_EQ(pacer.Slept(), 275712000ns + 137856000ns + 30000000ns);  // (100000 - 62500) / 1250000 s
  EXPECT_EQ(meter->in, 100000);
  EXPECT_EQ(b->mb->in, 100000);
  // Lookup ignores case and returns the entry the binding holds.
  EXPECT_EQ(meter->findAdapter("WI-FI"), b->mb);
}

TEST_F(PacingTest, RemovingOneAdaptersLimitKeepsTheOthers) {
  meter->SetAdapterLimits({{"Wi-Fi", {10, 5}}, {"Ethernet", {20, 0}}});
  AdBytesPtr wifi = meter->findAdapter("wi-fi");
  AdBytesPtr eth = meter->findAdapter("ethernet");
  ASSERT_TRUE(wifi && eth);
  EXPECT_EQ(wifi->Adapter, "Wi-Fi");
  LimiterPtr wifiIn = wifi->limIn.load();
  ASSERT_TRUE(wifiIn);
  EXPECT_EQ(wifiIn->Rate(), 1250000);
  EXPECT_EQ(wifi->limOut.load()->Rate(), 625000);
  EXPECT_EQ(eth->limIn.load()->Rate(), 2500000);
  EXPECT_FALSE(eth->limOut.load());  // a direction without a cap has no limiter

  // A zero speed removes that direction's limiter, while a name in another case updates the
  // existing entry.
  meter->SetAdapterLimits({{"WI-FI", {10, 5}}, {"Ethernet", {0, 0}}});
  EXPECT_EQ(wifi->limIn.load(), wifiIn);  // kept, with its state
  EXPECT_FALSE(eth->limIn.load());
  EXPECT_FALSE(eth->limOut.load());

  meter->SetAdapterLimits({});
  EXPECT_FALSE(wifi->limIn.load());
  EXPECT_FALSE(wifi->limOut.load());
}

TEST_F(PacingTest, DeniedProgramIsRefusedWithoutMovingBytes) {
  auto b = bindMeter(meter, "Wi-Fi");
  EXPECT_FALSE(checkDenied(b.get()));
  meter->SetDenied(true);
  EXPECT_TRUE(meter->Denied());

  // The refusal comes before any pacing or writing.
  EXPECT_EQ(checkDenied(b.get()).message, "data cap reached");
  EXPECT_EQ(RunCo(beforeTcpWrite(b.get(), 100, nullptr, pacer)).message, "data cap reached");
  EXPECT_EQ(RunCo(beforeUdpSend(sl, b.get(), 100, nullptr, pacer)).message, "data cap reached");
  const std::vector<char> data(100, 'x');
  ScriptedWriter w;
  auto [n, err] = RunCo(meteredWrite(sl, IPv4, b.get(), w, asio::buffer(data), nullptr, pacer));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(IsDataCap(err));
  EXPECT_THAT(w.pieces, IsEmpty());
  // A refused write counts nothing, neither on the meter nor on the slot.
  EXPECT_EQ(meter->out, 0);
  EXPECT_EQ(sl.bytesOut[IPv4], 0);

  // IsDataCap matches the wrapped error value, not text, so an error with a similar message is not
  // taken as a cap.
  EXPECT_TRUE(IsDataCap(Wrap("relay", ErrDataCap)));
  EXPECT_FALSE(IsDataCap(MakeError("data cap")));
  EXPECT_FALSE(checkDenied(nullptr));
  meter->SetDenied(false);
  EXPECT_FALSE(checkDenied(b.get()));
}

TEST_F(PacingTest, ClosingEndsLimiterWaitsButTheReadStillCounts) {
  meter->SetLimits(125000, 125000);
  auto b = bindMeter(meter, "Wi-Fi");
  FlowContext ctx;
  // 65536 equals the limiter's burst, so this read passes without a sleep.
  RunCo(afterTcpRead(sl, IPv4, b.get(), 65536, &ctx, pacer));  // drains the receive limiter
  ctx.Cancel();                                                // the connection closes
  // The cancelled context makes the limiter wait end at once, with no recorded sleep.
  RunCo(afterTcpRead(sl, IPv4, b.get(), 65536, &ctx, pacer));
  EXPECT_THAT(pacer.sleeps, IsEmpty());
  EXPECT_EQ(meter->in, 131072);
  EXPECT_FALSE(RunCo(beforeTcpWrite(b.get(), 65536, &ctx, pacer)));  // the write goes on to the socket
}

TEST_F(PacingTest, BindingCountsTheFlowOutOnce) {
  EXPECT_FALSE(bindMeter(nullptr, "Wi-Fi"));
  auto first = bindMeter(meter, "Wi-Fi");
  {
    auto second = bindMeter(meter, "Wi-Fi");
    EXPECT_EQ(second->mb, first->mb);
    // Each live binding adds one flow, and Via groups the flows by adapter name.
    EXPECT_EQ(meter->flows, 2);
    EXPECT_EQ(meter->Via(), (std::map<std::string, int64_t>{{"Wi-Fi", 2}}));
  }  // a binding dropped without a close still counts out
  EXPECT_EQ(meter->flows, 1);
  first->Detach();  // half-close
  // Two Detach calls on one binding take its flow out only once.
  first->Detach();  // and the close
  EXPECT_EQ(meter->flows, 0);
  EXPECT_THAT(meter->Via(), IsEmpty());
}

TEST_F(PacingTest, WithoutCapOrMeterOnlyCounts) {
  RunCo(afterTcpRead(sl, IPv6, nullptr, 500, nullptr, pacer));
  RunCo(afterUdpReceive(sl, IPv6, nullptr, 1400, nullptr, pacer));
  EXPECT_FALSE(RunCo(beforeTcpWrite(nullptr, 1 << 20, nullptr, pacer)));
  EXPECT_FALSE(RunCo(beforeUdpSend(sl, nullptr, 1400, nullptr, pacer)));
  countOut(sl, IPv4, nullptr, 700);
  EXPECT_EQ(tcpReadLimit(sl, 65536), 65536u);
  // 500 TCP bytes plus a 1400-byte datagram, with no cap or meter, are counted without pacing.
  EXPECT_EQ(sl.bytesIn[IPv6], 1900);
  EXPECT_EQ(sl.bytesOut[IPv4], 700);
  EXPECT_THAT(pacer.sleeps, IsEmpty());
}

}  // namespace
}  // namespace lc::shaping
