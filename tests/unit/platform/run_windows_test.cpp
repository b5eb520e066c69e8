#include "platform/run.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/temp_dir.h"

namespace lc::platform {
namespace {

// A tool named without a folder is the system's own, even when the working folder holds a program
// of that name (which the system's command-line search would run first).
TEST(RunWindows, TakesTheSystemsToolOverOneInTheWorkingFolder) {
  test::TempDir dir;
  std::filesystem::copy_file(test::FakeRouterPath(), dir.path() / "cmd.exe");
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::vector<std::string> args{"/c", "exit 3"};
  Error e = platform::Run("cmd", args);
  std::filesystem::current_path(old);
  // The planted copy would have refused "/c" with its own message and status 2.
  EXPECT_EQ(e.message, "cmd /c exit 3: exit status 3: ");
}

}  // namespace
}  // namespace lc::platform
