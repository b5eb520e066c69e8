#include "app/control.h"

#include <filesystem>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/executable.h"
#include "platform/instance.h"
#include "state/status.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace lc::app {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// The fake routing process's adapter row as the statistics block prints it.
const char kWifiLine[] =
    "Wi-Fi          v4 up          v6 -           link down    0.0 up   0.0 Mbit/s  via Lanecaster    0.0  "
    "active   2  total     7  w 1.00/0.00  failed 0\n";

// The commands against a state folder and an instance guard of the test's own; the fake routing
// process started by a test holds that guard.
class ControlTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string stateDir = PathToUtf8(dir.path());
  std::string guard =
      "Lanecaster-test-" + std::to_string(platform::ProcessID()) + "-" + std::to_string(std::random_device{}());
  int sleeps = 0;
  Duration pause = ControlPoll;  // how long a poll really waits
  NowFunc now;                   // empty: the real clock
  std::optional<test::Child> router;

  ControlDeps Deps() {
    return ControlDeps{[this] { return platform::GuardHeld(guard); },
                       [this](Duration) {
                         sleeps++;
                         std::this_thread::sleep_for(pause);
                       },
                       now};
  }
  Outcome Command(std::string word, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"-state-dir", stateDir});
    Outcome r;
    Io io{[&](std::string_view t) { r.out += t; }, [&](std::string_view t) { r.err += t; }, nullptr};
    r.status = word == "status" ? runStatus(args, io, Deps()) : runControl(word, args, io, Deps());
    return r;
  }
  // Starts the fake routing process and waits until it holds the guard and has cleared markers.
  void StartRouter(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-state-dir", stateDir, "-guard", guard};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = test::Child::Start(test::FakeRouterPath(), args);
    ASSERT_TRUE(c) << c.error().message;
    router.emplace(std::move(*c));
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir.path() / "fake-ready"); i++) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "fake-ready"));
  }
};

TEST_F(ControlTest, NothingRunning) {
  Outcome on = Command("on");
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.err, "error: Lanecaster is not running; start it with `lanecaster tray`\n");
  EXPECT_EQ(on.out, "");
  for (std::string word : {"off", "quit"}) {
    Outcome r = Command(word);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Lanecaster is not running (already off).\n");
  }
  // No marker was sent, and nothing was waited for.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ctl"));
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(Command("status").out, "Lanecaster is OFF.\n");
}

TEST_F(ControlTest, OffWhileAlreadyOffAnswersAfterOnePoll) {
  StartRouter();
  Outcome r = Command("off");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Lanecaster is OFF.\n");
  EXPECT_EQ(sleeps, 1);
}

TEST_F(ControlTest, OnStatusOffStatus) {
  StartRouter();
  Outcome on = Command("on");
  EXPECT_EQ(on.status, 0);
  EXPECT_EQ(on.out, "Lanecaster is ON.\n");
  // The status file is the fake process's own.
  std::optional<state::Status> s = state::Read(stateDir);
  ASSERT_TRUE(s);
  EXPECT_NE(s->PID, platform::ProcessID());
  Outcome st = Command("status");
  EXPECT_THAT(st.out, StartsWith("Lanecaster is ON (system-wide, pid " + std::to_string(s->PID) + ", up "));
  EXPECT_THAT(st.out, ::testing::EndsWith(")\nIPv6: off\n" + std::string(kWifiLine)));

  Outcome off = Command("off");
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "Lanecaster is OFF.\n");
  EXPECT_EQ(Command("status").out, "Lanecaster is OFF.\n");
}

TEST_F(ControlTest, QuitWaitsForTheInstanceToBeGone) {
  // The fake removes its status file at once but keeps the guard a while longer: the status file
  // must not end the wait.
  StartRouter({"-routing", "-linger", "700"});
  Outcome r = Command("quit");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Lanecaster has quit.\n");
  EXPECT_FALSE(platform::GuardHeld(guard));
  EXPECT_EQ(router->Wait(5s), 0);
}

TEST_F(ControlTest, AnInstanceThatIgnoresTheMarkerIsAnErrorAfterSixtyPolls) {
  StartRouter({"-deaf"});
  pause = 1ms;
  for (std::string word : {"on", "quit"}) {
    sleeps = 0;
    Outcome r = Command(word);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: sent \"" + word +
                         "\" but it did not take effect (does this instance support it? run: lanecaster tray)\n");
    EXPECT_EQ(sleeps, 60);
    // The marker stays for the instance to find.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "ctl" / word));
  }
}

TEST_F(ControlTest, StatusPrintsTheUptimeAndCountsAStaleFileAsOff) {
  Time t = SystemNow();
  now = [&t] { return t; };
  state::Status s;
  s.PID = 99;
  s.Mode = "system-wide";
  s.V6 = "auto: IPv4 only";
  s.Since = t - 3725500ms;  // one hour, two minutes and five and a half seconds
  s.Updated = t;
  state::Write(stateDir, s);
  EXPECT_EQ(Command("status").out, "Lanecaster is ON (system-wide, pid 99, up 1h2m5s)\nIPv6: auto: IPv4 only\n");
  s.Since = t - 45s;
  state::Write(stateDir, s);
  EXPECT_EQ(Command("status").out, "Lanecaster is ON (system-wide, pid 99, up 45s)\nIPv6: auto: IPv4 only\n");
  t += 4s;
  EXPECT_EQ(Command("status").out, "Lanecaster is OFF.\n");
}

TEST_F(ControlTest, BadFlagsAreUsageErrors) {
  for (std::string word : {"on", "off", "quit", "status"}) {
    SCOPED_TRACE(word);
    Outcome r = Command(word, {"-bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -bogus\nUsage of " + word +
                                  ":\n  -state-dir string\n    \tstate directory"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ctl"));
}

}  // namespace
}  // namespace lc::app
