#include "platform/autostart.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/executable.h"
#include "support/temp_dir.h"

namespace lc::platform {
namespace {

// The user's configuration folder points into a temporary folder for the test's life.
class AutostartLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) saved = old;
    hadOld = old != nullptr;
    ::setenv("XDG_CONFIG_HOME", PathToUtf8(dir.path()).c_str(), 1);
  }
  void TearDown() override {
    if (hadOld) {
      ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::string run(std::string_view word) {
    std::string out;
    Result<int> status = Autostart(word, [&](std::string_view t) { out += t; });
    EXPECT_TRUE(status && *status == 0) << (status ? "status " + std::to_string(*status) : status.error().message);
    return out;
  }
  test::TempDir dir;
  std::string saved;
  bool hadOld = false;
};

TEST_F(AutostartLinux, WritesAndRemovesTheUsersEntry) {
  std::filesystem::path entry = dir.path() / "autostart" / "lanecaster.desktop";
  EXPECT_EQ(run("status"), "autostart is OFF.\n");
  EXPECT_EQ(run("off"), "autostart is already OFF.\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "autostart"));

  EXPECT_EQ(run("on"), "autostart is ON: Lanecaster starts at sign-in without a UAC prompt.\n");
  EXPECT_EQ(run("on"), "autostart is ON: Lanecaster starts at sign-in without a UAC prompt.\n");
  Result<std::string> text = ReadFile(entry);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, DesktopEntry(*ExecutablePath()));
  EXPECT_EQ(run("status"), "autostart is ON (starts at sign-in, no UAC prompt).\n");

  EXPECT_EQ(run("off"), "autostart is OFF.\n");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(run("status"), "autostart is OFF.\n");
}

}  // namespace
}  // namespace lc::platform
