#include "platform/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child.h"

namespace lc::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Run, FoldsTheOutputIntoTheError) {
  std::string tool = test::FakeRouterPath();
  std::vector<std::string> ok{"-say", "fine\n", "-exit", "0"};
  EXPECT_FALSE(platform::Run(tool, ok));

  std::vector<std::string> bad{"-say", "  out\n", "-exit", "3"};
  Error e = platform::Run(tool, bad);
  EXPECT_EQ(e.message, tool + " -say   out\n -exit 3: exit status 3: out\nerr");

  std::vector<std::string> none{"/Query"};
  e = platform::Run("lanecaster-no-such-tool", none);
  EXPECT_THAT(e.message, StartsWith("lanecaster-no-such-tool /Query: exec lanecaster-no-such-tool"));
}

TEST(Run, CaptureKeepsTheOutputAndTheCauseApart) {
  std::string tool = test::FakeRouterPath();
  std::vector<std::string> bad{"-say", "  out\n", "-exit", "3"};
  Captured both = RunCapture(tool, bad, true);
  EXPECT_EQ(both.err.message, "exit status 3");
  EXPECT_EQ(both.output, "  out\nerr\n");
  // Without standard error: what a caller parses is the tool's answer alone.
  Captured outOnly = RunCapture(tool, bad, false);
  EXPECT_EQ(outOnly.output, "  out\n");
  EXPECT_EQ(outOnly.err.message, "exit status 3");
}

TEST(Run, ErrorTextJoinsTheArguments) {
  std::vector<std::string> args{"/Query", "/TN", "Lanecaster"};
  Error e = RunError("schtasks", args, MakeError("exit status 1"), "\r\nERROR: The system cannot find the file.\r\n");
  EXPECT_EQ(e.message, "schtasks /Query /TN Lanecaster: exit status 1: ERROR: The system cannot find the file.");
  EXPECT_EQ(e.Root().message, "exit status 1");
}

}  // namespace
}  // namespace lc::platform
