#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "state/status.h"
#include "support/temp_dir.h"

namespace lc::state {
namespace {

std::string contents(const std::filesystem::path& p) {
  Result<std::string> text = ReadFile(p);
  return text ? *text : "<" + text.error().message + ">";
}

// The ctl folder is open to every user and the status file may be written by an elevated process
// into the user's folder: links planted at the names are never followed.
TEST(StateFilesLinux, LinksAtTheNamesAreNotFollowed) {
  test::TempDir dir;
  std::string d = PathToUtf8(dir.path());
  std::filesystem::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious";
  ASSERT_FALSE(SendMarker(d, MarkerOn));  // creates ctl
  std::filesystem::create_symlink(victim, dir.path() / "ctl" / "off");
  EXPECT_TRUE(SendMarker(d, MarkerOff));
  std::filesystem::create_symlink(victim, dir.path() / "status.json.tmp");
  Status s;
  s.PID = 1;
  Write(d, s);
  EXPECT_EQ(contents(victim), "precious");
  // The write failed, silently.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "status.json"));
  // Taking the planted marker removes the link, not what it points to.
  EXPECT_TRUE(TakeMarker(d, MarkerOff));
  EXPECT_EQ(contents(victim), "precious");
}

TEST(StateFilesLinux, MarkersAreOpenToEveryUserWhateverTheUmask) {
  test::TempDir dir;
  std::string d = PathToUtf8(dir.path());
  mode_t old = ::umask(077);
  Error e = SendMarker(d, MarkerQuit);
  Status s;
  Write(d, s);
  ::umask(old);
  ASSERT_FALSE(e) << e.message;
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "ctl" / "quit").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((dir.path() / "status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace lc::state
