#include "platform/taskbar.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "sni/watcher.h"
#include "support/session_bus_linux.h"

namespace lc::platform {
namespace {

using namespace std::chrono_literals;

// A private session bus for each test; the watcher, when a test starts one, stands for the panel.
class TrayWait : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = test::PrivateBus::Start();
    if (!bus) GTEST_SKIP() << "dbus-daemon cannot run here (scripts/setup.sh installs it)";
  }
  std::unique_ptr<test::PrivateBus> bus;
};

TEST(TrayWaitNoBus, ReturnsAtOnce) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string keep = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lanecaster-test-bus", 1);
  SteadyTime start = SteadyNow();
  EXPECT_FALSE(WaitForTray(60s));
  EXPECT_LT(SteadyNow() - start, 10s) << "it waited for a bus that is not there";
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST_F(TrayWait, WaitsForTheWatcherAndItsHost) {
  // The panel comes up after the program: first the watcher without a host, then the host.
  std::unique_ptr<test::Watcher> watcher;
  std::thread panel([&] {
    std::this_thread::sleep_for(700ms);
    auto w = test::Watcher::Start(false);
    ASSERT_TRUE(w) << w.error().message;
    watcher = std::move(*w);
    std::this_thread::sleep_for(700ms);
    watcher->SetHost(true);
  });
  SteadyTime start = SteadyNow();
  EXPECT_TRUE(WaitForTray(30s));
  panel.join();
  // 1.4 s until the host, then the second of settling.
  EXPECT_GE(SteadyNow() - start, 2300ms);
}

TEST_F(TrayWait, GivesUpAtTheLimitWhenNoHostRegisters) {
  auto w = test::Watcher::Start(false);
  ASSERT_TRUE(w) << w.error().message;
  SteadyTime start = SteadyNow();
  EXPECT_FALSE(WaitForTray(1200ms));
  EXPECT_GE(SteadyNow() - start, 1200ms);
  EXPECT_LT(SteadyNow() - start, 5s);
}

}  // namespace
}  // namespace lc::platform
