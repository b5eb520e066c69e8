#include "platform/instance.h"

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/executable.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace lc::platform {
namespace {

using namespace std::chrono_literals;

// A guard of this test's own, so that parallel runs and a real instance on this machine never meet.
std::string testGuard() {
  static int n = 0;
  return "Lanecaster-test-" + std::to_string(ProcessID()) + "-" + std::to_string(std::random_device{}()) + "-" +
         std::to_string(n++);
}

TEST(InstanceGuard, IsHeldOnceAndSeen) {
  std::string name = testGuard();
  EXPECT_FALSE(GuardHeld(name));
  EXPECT_TRUE(HoldGuard(name));
  EXPECT_TRUE(GuardHeld(name));
  // A second take fails, even in the holding process, and does not release the first.
  EXPECT_FALSE(HoldGuard(name));
  EXPECT_TRUE(GuardHeld(name));
  EXPECT_FALSE(GuardHeld(name + "-app"));
}

TEST(InstanceGuard, AnotherProcessHoldsItUntilItDies) {
  test::TempDir dir;
  std::string name = testGuard();
  auto c = test::Child::Start(test::FakeRouterPath(), {"-state-dir", PathToUtf8(dir.path()), "-guard", name});
  ASSERT_TRUE(c) << c.error().message;
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir.path() / "fake-ready"); i++) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "fake-ready"));
  EXPECT_TRUE(GuardHeld(name));
  // Asking and failing to take leave nothing behind that outlives the holder.
  EXPECT_FALSE(HoldGuard(name));
  // Killed without any clean-up, as in a crash: the guard goes with the process.
  c->Kill();
  EXPECT_FALSE(GuardHeld(name));
  EXPECT_TRUE(HoldGuard(name));
}

}  // namespace
}  // namespace lc::platform
