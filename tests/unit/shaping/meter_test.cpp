#include "shaping/meter.h"

#include <algorithm>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "shaping/pacing.h"
#include "support/capture_log.h"
#include "support/links.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace lc::shaping {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::IsEmpty;

TEST(DisplayName, FollowsTheBundleAndLastElementRules) {
  struct Case {
    std::string_view exe, want;
  };
  const Case cases[] = {
      {"", "(unidentified)"},
      {"C:\\Program Files\\App\\app.exe", "app.exe"},
      {"/usr/bin/curl", "curl"},
      {"C:/Tools/mixed\\tool.exe", "tool.exe"},
      {"C:\\Games\\Launcher\\", "Launcher"},
      {"/opt/tool//", "tool"},
      {"D:\\Tools\\Viewer.app\\bin\\viewer.exe", "Viewer.app"},
      {"/Applications/Mail.APP/Contents/MacOS/Mail", "Mail.APP"},
      {"C:\\Apps\\notes.app", "notes.app"},   // no separator after ".app": no bundle
      {"C:\\x.apps\\y.app\\y.exe", "y.app"},  // the first ".app" that a separator follows
      {"tool.exe", "tool.exe"},
      {"\\\\", "\\\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(DisplayName(c.exe), c.want);
  }
}

// A registry on a clock the test moves, ticked by hand.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    RegistryOptions o;
    o.now = clock.Func();
    reg = std::make_unique<AppRegistry>(std::move(o));
  }
  void tick(Duration after = MeterTick) {
    clock.Advance(after);
    reg->Tick();
  }
  // Whether a meter for this exe is in the registry (hidden ones included).
  bool held(std::string_view exe) {
    bool found = false;
    reg->Each([&](AppMeter& m) { found = found || m.Exe == exe; });
    return found;
  }
  std::vector<std::string> shown() {
    std::vector<std::string> names;
    for (const AppStats& s : reg->Snapshot()) names.push_back(s.Name);
    std::sort(names.begin(), names.end());
    return names;
  }

  FakeClock clock;
  std::unique_ptr<AppRegistry> reg;
};

TEST_F(RegistryTest, SpellingsOfOnePathShareAMeter) {
  AppMeterPtr a = reg->For("C:\\Apps\\Tool.exe");
  AppMeterPtr b = reg->For("c:\\apps\\tool.exe");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Exe, "C:\\Apps\\Tool.exe");
  EXPECT_EQ(a->Name, "Tool.exe");

  AppMeterPtr u = reg->For("");
  EXPECT_NE(u, a);
  EXPECT_EQ(u->Name, "(unidentified)");
  EXPECT_EQ(u->Exe, "");
  EXPECT_EQ(reg->For(""), u);
}

TEST_F(RegistryTest, TickTurnsCountersIntoRates) {
  AppMeterPtr m = reg->For("/usr/bin/curl");
  auto b = bindMeter(m, "Wi-Fi");
  m->in += 1000;
  m->out += 250;
  tick(500ms);
  std::vector<AppStats> s = reg->Snapshot();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (AppStats{.Name = "curl",
                            .Exe = "/usr/bin/curl",
                            .Down = 2000,
                            .Up = 500,
                            .TotalDown = 1000,
                            .TotalUp = 250,
                            .Flows = 1,
                            .Via = {{"Wi-Fi", 1}}}));
  tick(250ms);  // nothing moved
  s = reg->Snapshot();
  EXPECT_EQ(s[0].Down, 0);
  EXPECT_EQ(s[0].TotalDown, 1000);
}

TEST_F(RegistryTest, IdleMetersAreHiddenAfterTwoMinutesAndDroppedAfterTen) {
  AppMeterPtr m = reg->For("C:\\Apps\\tool.exe");
  {
    auto b = bindMeter(m, "Wi-Fi");
    m->in += 5000;
  }
  tick();  // the last traffic
  tick(119s);
  EXPECT_THAT(shown(), ElementsAre("tool.exe"));
  tick(60s);  // three minutes without flows or traffic
  EXPECT_THAT(shown(), IsEmpty());
  EXPECT_TRUE(held("C:\\Apps\\tool.exe"));
  tick(420s);  // 599 s
  EXPECT_TRUE(held("C:\\Apps\\tool.exe"));
  tick(2s);
  EXPECT_FALSE(held("C:\\Apps\\tool.exe"));

  AppMeterPtr fresh = reg->For("C:\\Apps\\tool.exe");
  EXPECT_NE(fresh, m);
  EXPECT_EQ(fresh->in, 0);
}

// A tick that runs while For is handing out an idle meter must not drop that meter: the flow would
// count into a meter the registry no longer holds. The clock For reads stops in the middle of the
// call while the test ticks ten minutes later.
TEST(Registry, AMeterHandedOutIsNeverDroppedByATickInTheMiddle) {
  auto t = std::make_shared<std::atomic<int64_t>>(0);
  std::promise<void> inClock, resume;
  std::shared_future<void> go = resume.get_future().share();
  std::atomic<bool> armed{false};
  RegistryOptions o;
  o.now = [&, t] {
    if (armed.exchange(false)) {
      inClock.set_value();
      go.wait();
    }
    return SteadyTime{} + std::chrono::nanoseconds(t->load());
  };
  AppRegistry reg(std::move(o));
  AppMeterPtr old = reg.For("/usr/bin/curl");
  *t += std::chrono::nanoseconds(MeterDropAfter + 1s).count();  // idle for longer than the drop time

  armed = true;
  auto handedOut = std::async(std::launch::async, [&] { return reg.For("/usr/bin/curl"); });
  inClock.get_future().wait();
  reg.Tick();  // drops whatever the registry holds idle
  resume.set_value();
  AppMeterPtr m = handedOut.get();
  EXPECT_EQ(reg.For("/usr/bin/curl"), m) << "the meter handed out is no longer the registry's";
}

// A ledger write that takes its time (a slow disk, a file another program holds) holds up no new
// connection: the registry's lock, which every new flow takes, never waits for the ledger's file.
TEST(Registry, ASlowLedgerWriteHoldsUpNoNewMeter) {
  test::TempDir dir;
  testing::Gate disk;
  std::promise<void> writing;
  std::atomic<bool> told{false};
  auto ledger = std::make_shared<usage::Ledger>(dir.path() / "usage.json", SystemNow,
                                                [&](const std::filesystem::path&, std::string_view) {
                                                  if (!told.exchange(true)) writing.set_value();
                                                  disk.Waiter().wait();
                                                  return Error{};
                                                });
  AppRegistry reg;
  reg.SetLedger(ledger);
  AppMeterPtr curl = reg.For("/usr/bin/curl");
  curl->adapter("Wi-Fi")->in += 1000;
  auto flushing = std::async(std::launch::async, [&] { return reg.Flush(); });
  writing.get_future().wait();  // the write has begun and stays on the disk

  auto meanwhile = std::async(std::launch::async, [&] {
    curl->adapter("Wi-Fi")->in += 500;
    reg.Tick();  // hands new bytes to the ledger
    return reg.For("/usr/bin/ssh");
  });
  EXPECT_EQ(meanwhile.wait_for(10s), std::future_status::ready) << "a new meter waited for the ledger's write";
  disk.Open();
  EXPECT_FALSE(flushing.get());
  EXPECT_TRUE(meanwhile.get());
  EXPECT_TRUE(ledger->Dirty());  // the bytes of the tick wait for the next write
}

TEST(Registry, TheLastSaveSaysWhenItFails) {
  test::TempDir dir;
  bool full = true;
  auto ledger = std::make_shared<usage::Ledger>(dir.path() / "usage.json", SystemNow,
                                                [&](const std::filesystem::path&, std::string_view) {
                                                  return full ? MakeError("no space left on device") : Error{};
                                                });
  AppRegistry reg;
  reg.SetLedger(ledger);
  reg.For("/usr/bin/curl")->adapter("Wi-Fi")->in += 1000;
  test::CaptureLog cap;
  reg.SaveAtExit();
  EXPECT_THAT(cap.Text(), ::testing::HasSubstr("warning: the last usage could not be saved: "));
  EXPECT_THAT(cap.Text(), ::testing::HasSubstr("no space left on device"));
  full = false;
  test::CaptureLog quiet;
  reg.SaveAtExit();
  EXPECT_EQ(quiet.Text(), "");
  EXPECT_FALSE(ledger->Dirty());
}

TEST_F(RegistryTest, ASilentOpenConnectionKeepsItsMeter) {
  AppMeterPtr m = reg->For("/usr/bin/ssh");
  auto b = bindMeter(m, "Ethernet");
  for (int i = 0; i < 30; i++) tick(60s);
  EXPECT_TRUE(held("/usr/bin/ssh"));
  std::vector<AppStats> s = reg->Snapshot();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Flows, 1);
  EXPECT_EQ(s[0].Via, (std::map<std::string, int64_t>{{"Ethernet", 1}}));

  // Once closed it is forgotten ten minutes after its last activity.
  b->Detach();
  tick(601s);
  EXPECT_FALSE(held("/usr/bin/ssh"));
}

TEST_F(RegistryTest, TicksHandEachAdaptersNewBytesToTheLedger) {
  test::TempDir dir;
  Time day = FromLocal(2025, 3, 15, 12, 0, 0);
  auto ledger = std::make_shared<usage::Ledger>(dir.path() / "usage.json", [&] { return day; });

  AppMeterPtr m = reg->For("C:\\Apps\\Tool.exe");
  auto wifi = bindMeter(m, "Wi-Fi");
  auto eth = bindMeter(m, "Ethernet");
  countIn(*std::make_shared<Slot>("Wi-Fi", 1), IPv4, wifi.get(), 1000);
  eth->mb->out += 300;
  tick();  // no ledger yet: nothing recorded, nothing lost
  EXPECT_TRUE(reg->UsageReport().Day.empty());

  reg->SetLedger(ledger);
  tick();
  wifi->mb->in += 24;
  wifi->mb->out += 5;
  tick();
  tick();  // no new bytes: no double counting

  usage::Report r = reg->UsageReport();
  EXPECT_EQ(r.Day, "2025-03-15");
  ASSERT_EQ(r.Apps.size(), 1u);
  EXPECT_EQ(r.Apps[0].Exe, "C:\\Apps\\Tool.exe");
  EXPECT_EQ(r.Apps[0].Name, "Tool.exe");
  EXPECT_EQ(r.Apps[0].TodayVia,
            (usage::ByAdapter{{"Ethernet", usage::Bytes{0, 300}}, {"Wi-Fi", usage::Bytes{1024, 5}}}));

  // Flush records what the tick has not yet seen and writes the file.
  eth->mb->in += 1;
  EXPECT_FALSE(reg->Flush());
  EXPECT_FALSE(ledger->Dirty());
  EXPECT_EQ(reg->UsageReport().Apps[0].Today, (usage::Bytes{1025, 305}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "usage.json"));
}

TEST_F(RegistryTest, UsageReportWithoutALedgerIsEmpty) {
  reg->For("/usr/bin/curl")->in += 10;
  EXPECT_FALSE(reg->Flush());
  usage::Report r = reg->UsageReport();
  EXPECT_EQ(r.Day, "");
  EXPECT_THAT(r.Apps, IsEmpty());
  EXPECT_THAT(r.Adapters, IsEmpty());
}

TEST_F(RegistryTest, EachRunsWithoutTheRegistryLock) {
  (void)reg->For("/usr/bin/a");
  (void)reg->For("/usr/bin/b");
  int seen = 0;
  // An action may use the registry itself.
  reg->Each([&](AppMeter& m) {
    seen++;
    m.SetDenied(true);
    EXPECT_EQ(reg->For(m.Exe).get(), &m);
    (void)reg->Snapshot();
  });
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(reg->For("/usr/bin/a")->Denied());
}

TEST(AppRegistryTask, TicksOnItsExecutorOnceStartedAndStopsWithTheRegistry) {
  test::TempDir dir;
  auto ledger = std::make_shared<usage::Ledger>(dir.path() / "usage.json");
  asio::io_context io;
  {
    AppRegistry reg(RegistryOptions{.executor = io.get_executor(), .now = {}, .tickPeriod = 2ms});
    reg.SetLedger(ledger);
    io.run_for(10ms);  // nothing runs before the first For
    EXPECT_EQ(io.stopped(), true);
    io.restart();
    AppMeterPtr m = reg.For("/usr/bin/curl");
    m->adapter("Wi-Fi")->in += 100;
    for (int i = 0; i < 500 && ledger->Report().Apps.empty(); i++) io.run_one_for(10ms);
    ASSERT_EQ(ledger->Report().Apps.size(), 1u);
    EXPECT_EQ(ledger->Report().Apps[0].Today, (usage::Bytes{100, 0}));
  }
  // The task wakes once more, finds the registry gone and ends.
  io.run_for(50ms);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace lc::shaping
