#include "platform/instance.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/executable.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace lc::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string guardName() {
  return "Lanecaster-test-" + std::to_string(ProcessID()) + "-" + std::to_string(std::random_device{}());
}

// Starts exe as the user nobody (65534). Between fork and exec only calls that are safe in the
// child of a threaded process.
pid_t startAsNobody(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(120);
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  return pid;
}

// The guard was an abstract socket name that any user could take first: a process of nobody then
// kept root's `run` from starting. Now the guard is a lock on a file only its owner's user can
// open, and a process of another user cannot hold root's; the holder is named.
TEST(InstanceGuardLinux, AnotherUserCannotTakeItFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string name = guardName();
  pid_t other = startAsNobody(test::FakeRouterPath(), {"-state-dir", dir.path().string(), "-guard", name});
  ASSERT_GT(other, 0);
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir.path() / "fake-ready"); i++)
    std::this_thread::sleep_for(10ms);
  const bool started = std::filesystem::exists(dir.path() / "fake-ready");
  const bool held = HoldGuard(name);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ASSERT_TRUE(started) << "the process of nobody did not start";
  EXPECT_TRUE(held) << "a process of another user held root's guard";
  EXPECT_TRUE(GuardHeld(name));
  EXPECT_THAT(GuardHolder(name), ::testing::AllOf(HasSubstr(fmt::format("process {} (", ProcessID())),
                                                  HasSubstr(", user root) holds /run/lanecaster/" + name + ".lock")));
  // Only root can open the lock file.
  struct stat st {};
  ASSERT_EQ(::stat(("/run/lanecaster/" + name + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  std::filesystem::remove("/run/lanecaster/" + name + ".lock");
}

}  // namespace
}  // namespace lc::platform
