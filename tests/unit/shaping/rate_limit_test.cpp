#include "shaping/rate_limit.h"

#include <limits>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/links.h"
#include "support/net.h"
#include "support/shaping.h"

namespace lc::shaping {
namespace {

using links::newBucket;
using links::Scheduler;
using links::SlotPtr;
using links::Speed;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeClock;
using testing::Find;
using ::testing::HasSubstr;
using testing::MakeNic;
using testing::RunCo;
using testing::ScriptedWriter;
using testing::TestOptions;
using testing::VirtualPacer;

const SteadyTime t0 = SteadyTime{} + 1000h;

TEST(BucketTake, GrantsTheBurstThenQueuesCallersBehindEachOther) {
  std::unique_ptr<Bucket> b = newBucket(1250000, t0);  // 10 Mbit/s
  ASSERT_EQ(b->burst, 62500);
  EXPECT_EQ(takeWait(*b, 62500, t0), 0ns);
  EXPECT_EQ(b->tokens, 0);

  // Two callers at the same instant: the second waits behind the first.
  EXPECT_EQ(takeWait(*b, 16384, t0), 13107200ns);
  EXPECT_EQ(b->last, t0 + 13107200ns);
  EXPECT_EQ(takeWait(*b, 16384, t0), 26214400ns);
  EXPECT_EQ(b->last, t0 + 26214400ns);

  // Long after, the bucket is full again and no more than full.
  EXPECT_EQ(takeWait(*b, 62500, t0 + 1s), 0ns);
  EXPECT_EQ(takeWait(*b, 1, t0 + 1s), 800ns);
}

TEST(BucketTake, DropsFractionsOfANanosecond) {
  Bucket b;
  b.rate = 3;
  b.burst = 16384;
  b.last = t0;
  EXPECT_EQ(takeWait(b, 1, t0), 333333333ns);
}

// A slot capped at down/up Mbit/s.
SlotPtr cappedSlot(double down, double up, SteadyTime now) {
  auto sl = std::make_shared<Slot>("Wi-Fi", 3);
  sl->setLimit(down, up, now);
  return sl;
}

// A cap of a few bytes per second, or far less, asks for waits longer than the clock's count can
// hold; they stay positive and bounded rather than wrapping into the past (which would drop the cap).
TEST(BucketTake, WaitsOfTinyCapsStayPositiveAndBounded) {
  for (double rate : {3.0, 1e-3, 1e-9, 1e-300}) {
    SCOPED_TRACE(rate);
    Bucket b;
    b.rate = rate;
    b.burst = 16384;
    b.last = t0;
    Duration wait = takeWait(b, 16384, t0);
    EXPECT_GT(wait, 1h);
    EXPECT_LE(wait, 24h * 12);
    EXPECT_GT(takeWait(b, 16384, t0), 1h);  // the next caller queues behind, still in range

    Limiter lim(rate, 65536, t0);
    ASSERT_TRUE(lim.Reserve(65536, t0));
    Result<Duration> debt = lim.Reserve(65536, t0);
    ASSERT_TRUE(debt);
    EXPECT_GT(*debt, 1h);
    EXPECT_LE(*debt, 24h * 12);
  }
}

// Closing the connection (cancelling its context) ends a wait on the adapter's cap at once; the
// wait itself would last for hours.
TEST(SlotThrottle, ClosingEndsThePacingWait) {
  SlotPtr sl = cappedSlot(0, 0.0001, PacingNow());  // 12.5 bytes per second up
  FlowContext ctx;
  asio::io_context io;
  std::optional<Error> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await throttle(*sl, Direction::Out, 1 << 20, &ctx); },
      asio::detached);
  io.run_for(50ms);  // the burst passed; the next step waits
  EXPECT_FALSE(result);
  std::thread closer([&] { ctx.Cancel(); });
  io.run_for(5s);
  closer.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "the connection was closed");
  // A later wait fails at once.
  EXPECT_TRUE(RunCo(take(*sl->limit.load()->out, 1, &ctx)));
}

TEST(SlotThrottle, PacesInStepsAndHoldsTheRateAfterOneBurst) {
  VirtualPacer pacer;
  SlotPtr sl = cappedSlot(10, 0, pacer.now);
  RunCo(throttle(*sl, Direction::In, 102500, nullptr, pacer));
  // 62500 bytes of burst pass at once; the other 40000 take 32 ms, in waits of at most one step.
  EXPECT_THAT(pacer.sleeps, ElementsAre(2428800ns, 13107200ns, 13107200ns, 3356800ns));
  EXPECT_EQ(pacer.Slept(), 32ms);

  pacer.sleeps.clear();
  RunCo(throttle(*sl, Direction::Out, 1000000, nullptr, pacer));  // no send cap
  RunCo(throttle(*sl, Direction::In, 0, nullptr, pacer));
  RunCo(throttle(Slot("LTE", 4), Direction::In, 1000000, nullptr, pacer));  // no cap at all
  EXPECT_TRUE(pacer.sleeps.empty());
}

TEST(WritePaced, WritesInPacedStepsAndStopsAtAFailure) {
  const std::vector<char> data(40000, 'x');
  struct Case {
    const char* name;
    double down, up;
    std::vector<std::pair<long, std::string>> script;
    std::vector<size_t> pieces;
    size_t total;
    const char* err;
  };
  const Case cases[] = {
      {"no send cap: one plain write", 10, 0, {}, {40000}, 40000, ""},
      {"paced steps", 0, 10, {}, {16384, 16384, 7232}, 40000, ""},
      {"short write", 0, 10, {{-1, ""}, {100, ""}}, {16384, 16384}, 16484, "short write"},
      {"failed write", 0, 10, {{-1, ""}, {5, "connection reset"}}, {16384, 16384}, 16389, "connection reset"},
      {"plain write failing", 0, 0, {{7, "broken pipe"}}, {40000}, 7, "broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualPacer pacer;
    SlotPtr sl = cappedSlot(c.down, c.up, pacer.now);
    ScriptedWriter w{.pieces = {}, .script = c.script};
    auto [total, err] = RunCo(writePaced(*sl, w, asio::buffer(data), Direction::Out, nullptr, pacer));
    EXPECT_EQ(w.pieces, c.pieces);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(err.message, c.err);
  }
}

TEST(Limiter, StartsFullThenRunsIntoDebtThatLaterCallersQueueBehind) {
  Limiter lim(125000, 65536, t0);  // 1 Mbit/s
  EXPECT_EQ(lim.Burst(), 65536);
  EXPECT_EQ(lim.Tokens(t0), 65536);
  EXPECT_EQ(*lim.Reserve(65536, t0), 0ns);
  EXPECT_EQ(*lim.Reserve(65536, t0), 524288000ns);
  EXPECT_EQ(*lim.Reserve(65536, t0), 1048576000ns);  // the second concurrent caller waits behind
  EXPECT_EQ(lim.Tokens(t0), -131072);
  EXPECT_EQ(lim.Tokens(t0 + 10s), 65536);  // the debt is paid and the refill stops at the burst

  Result<Duration> tooBig = lim.Reserve(65537, t0 + 10s);
  ASSERT_FALSE(tooBig);
  EXPECT_THAT(tooBig.error().message, HasSubstr("exceeds the burst of 65536"));
  EXPECT_EQ(lim.Tokens(t0 + 10s), 65536);  // nothing taken
}

TEST(Limiter, ChangesRateAndBurstInPlaceKeepingItsTokens) {
  Limiter lim(125000, 65536, t0);
  ASSERT_EQ(*lim.Reserve(65536, t0), 0ns);
  lim.Set(250000, 65536, t0 + 100ms);  // 12500 tokens accrued at the old rate
  EXPECT_EQ(lim.Rate(), 250000);
  EXPECT_EQ(lim.Tokens(t0 + 100ms), 12500);
  EXPECT_EQ(lim.Tokens(t0 + 200ms), 37500);
  lim.Set(250000, 20000, t0 + 200ms);  // a smaller burst cuts the tokens
  EXPECT_EQ(lim.Burst(), 20000);
  EXPECT_EQ(lim.Tokens(t0 + 200ms), 20000);
}

TEST(SetLimiter, CreatesUpdatesInPlaceAndRemoves) {
  struct Burst {
    double rate;
    int64_t want;
  };
  for (Burst c : {Burst{125000, 65536}, Burst{1250000, 312500}, Burst{12500000, 3125000}, Burst{262148, 65537},
                  Burst{262147, 65536}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(LimiterBurst(c.rate), c.want);
  }

  LimiterRef ref;
  setLimiter(ref, 125000, t0);
  LimiterPtr first = ref.load();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Tokens(t0), 65536);  // a new limiter starts full
  ASSERT_EQ(*first->Reserve(65536, t0), 0ns);

  setLimiter(ref, 1250000, t0);
  EXPECT_EQ(ref.load(), first);  // the same limiter, still drained
  EXPECT_EQ(first->Rate(), 1250000);
  EXPECT_EQ(first->Burst(), 312500);
  EXPECT_EQ(first->Tokens(t0), 0);

  for (double off : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    setLimiter(ref, 125000, t0);
    setLimiter(ref, off, t0);
    EXPECT_FALSE(ref.load());
  }
}

TEST(LimiterThrottle, WaitsInStepsOfTheBurstAndStopsWhenCancelled) {
  VirtualPacer pacer;
  Limiter lim(125000, 65536, pacer.now);
  RunCo(throttle(nullptr, &lim, 200000, pacer));
  EXPECT_THAT(pacer.sleeps, ElementsAre(524288000ns, 524288000ns, 27136000ns));

  // A closed connection's throttling ends at once and takes no more tokens.
  FlowContext ctx;
  ctx.Cancel();
  double before = lim.Tokens(pacer.now);
  RunCo(throttle(&ctx, &lim, 200000, pacer));
  EXPECT_EQ(lim.Tokens(pacer.now), before);
  EXPECT_EQ(pacer.sleeps.size(), 3u);
}

// Real timer waits: a cancellation from another thread ends every pending wait of the connection
// with an error, long before the limiter would let them through (after 1.5 s and 3 s).
TEST(LimiterWait, CancelFromAnotherThreadEndsEveryPendingWait) {
  auto lim = std::make_shared<Limiter>(20000, 65536, PacingNow());
  ASSERT_EQ(*lim->Reserve(65536, PacingNow()), 0ns);
  FlowContext ctx;
  asio::io_context io;
  std::vector<Error> results;
  for (int i = 0; i < 2; i++) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { results.push_back(co_await lim->Wait(&ctx, 30000)); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  std::thread runner([&] { io.run(); });
  // Both waits have reserved their tokens once the limiter is 60000 in debt.
  while (lim->Tokens(SteadyTime{}) > -45000) std::this_thread::yield();
  ctx.Cancel();
  runner.join();
  ASSERT_EQ(results.size(), 2u);
  for (const Error& e : results) EXPECT_EQ(e.message, "the connection was closed");

  // A context cancelled earlier fails a wait at once, taking nothing.
  io.restart();
  Error late;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { late = co_await lim->Wait(&ctx, 1); }, asio::detached);
  io.run();
  EXPECT_TRUE(late);
}

TEST(LimiterWait, WaitsOnARealTimerWithoutAContext) {
  auto lim = std::make_shared<Limiter>(1e6, 65536, PacingNow());
  ASSERT_EQ(*lim->Reserve(65536, PacingNow()), 0ns);
  auto start = std::chrono::steady_clock::now();
  Error err = RunCo(lim->Wait(nullptr, 2000));  // 2 ms
  EXPECT_FALSE(err);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
}

class SchedulerLimits : public ::testing::Test {
 protected:
  FakeClock clock;
  Scheduler s{TestOptions(clock)};
};

TEST_F(SchedulerLimits, CapsMatchSlotNamesIgnoringCaseAndApplyToLaterSlots) {
  s.Update({MakeNic({.name = "Wi-Fi", .ip4 = "192.168.1.5"}), MakeNic({.name = "LTE", .ip4 = "10.1.1.2"})});
  s.SetLimits({{"wi-fi", {10, 0}}, {"", {1, 1}}, {"LTE", {0, 0}}, {"Ethernet", {0, 5}}});
  std::shared_ptr<const LimitPair> wifi = Find(s, "Wi-Fi")->limit.load();
  ASSERT_TRUE(wifi);
  EXPECT_EQ(wifi->speed, (Speed{10, 0}));
  EXPECT_EQ(wifi->in->rate, 1250000);
  EXPECT_FALSE(wifi->out);
  EXPECT_FALSE(Find(s, "LTE")->limit.load());

  // An adapter that appears later takes its cap from the table.
  s.Update({MakeNic({.name = "Wi-Fi", .ip4 = "192.168.1.5"}), MakeNic({.name = "ETHERNET", .ip4 = "10.0.0.2"})});
  std::shared_ptr<const LimitPair> eth = Find(s, "ETHERNET")->limit.load();
  ASSERT_TRUE(eth);
  EXPECT_EQ(eth->speed, (Speed{0, 5}));
  EXPECT_EQ(s.Snapshot()[1].Limit, (Speed{0, 5}));

  s.SetLimits({});
  for (const SlotPtr& sl : s.Slots()) EXPECT_FALSE(sl->limit.load()) << sl->Name;
}

TEST_F(SchedulerLimits, SettingTheSameCapsAgainRefillsTheBuckets) {
  s.Update({MakeNic({.name = "Wi-Fi", .ip4 = "192.168.1.5"})});
  s.SetLimits({{"Wi-Fi", {10, 10}}});
  SlotPtr sl = Find(s, "Wi-Fi");
  std::shared_ptr<const LimitPair> before = sl->limit.load();
  (void)takeWait(*before->in, 62500, PacingNow());
  ASSERT_LE(before->in->tokens, 1);

  s.SetLimits({{"Wi-Fi", {10, 10}}});
  std::shared_ptr<const LimitPair> after = sl->limit.load();
  ASSERT_NE(after, before);
  EXPECT_EQ(after->in->tokens, 62500);
  EXPECT_EQ(after->out->tokens, 62500);
}

}  // namespace
}  // namespace lc::shaping
