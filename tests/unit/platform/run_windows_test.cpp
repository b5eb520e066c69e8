#include "platform/run.h"

#include <windows.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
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

// A tool gets its output pipe and the null device, nothing else: an inheritable handle of ours (a
// socket of a routed connection, here a pipe's write end) stays out of it, so closing it here ends
// the pipe even while the tool runs.
TEST(RunWindows, TheToolInheritsOnlyItsOwnHandles) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  // A tool that keeps running until told: the fake router waiting for a file to appear.
  test::TempDir dir;
  std::filesystem::path go = dir.path() / "go";
  std::vector<std::string> args{"-take", "x", "-state-dir", PathToUtf8(dir.path()), "-go", PathToUtf8(go)};
  std::thread tool([&] { (void)RunCapture(test::FakeRouterPath(), args, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  CloseHandle(writeEnd);
  DWORD avail = 0;
  BOOL open = PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr);
  DWORD why = GetLastError();
  ASSERT_FALSE(WriteFileAtomic(go, "go"));
  tool.join();
  CloseHandle(readEnd);
  // Had the tool inherited the write end, the pipe would still be open until it ended.
  EXPECT_FALSE(open);
  EXPECT_EQ(why, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// Console tools write to a pipe in the OEM code page; their text is read as such.
TEST(RunWindows, ToolOutputIsReadInTheOemCodePage) {
  if (GetOEMCP() != 437 && GetOEMCP() != 850) GTEST_SKIP() << "an OEM code page other than 437 or 850";
  // A u with an umlaut is 0x81 in both, an e with an acute accent 0x82.
  EXPECT_EQ(ToolText("Pr\x81"
                     "fung \x82t\x82\r\n"),
            "Pr\u00fcfung \u00e9t\u00e9\r\n");
  EXPECT_EQ(ToolText("plain"), "plain");
  EXPECT_EQ(ToolText(""), "");
}

}  // namespace
}  // namespace lc::platform
