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
  // Taking the planted marker removes the link, not what it points to.
  EXPECT_TRUE(TakeMarker(d, MarkerOff));
  EXPECT_EQ(contents(victim), "precious");
  // A link another user planted at the status file's name is not written through.
  if (::geteuid() == 0) {
    std::filesystem::create_symlink(victim, dir.path() / "status.json");
    ASSERT_EQ(::lchown((dir.path() / "status.json").c_str(), 65534, 65534), 0);
    Status s;
    s.PID = 1;
    Write(d, s);
    EXPECT_EQ(contents(victim), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "status.json"));
  }
}

// Another user cannot keep the owner's markers out by putting a folder or a pipe at their names:
// sending says what is there, and the routing process clears it away at its next look.
TEST(StateFilesLinux, ThingsPlantedAtMarkerNamesAreClearedAway) {
  test::TempDir dir;
  std::string d = PathToUtf8(dir.path());
  ASSERT_FALSE(SendMarker(d, MarkerOn));  // creates ctl
  const std::filesystem::path ctl = dir.path() / "ctl";
  std::filesystem::create_directories(ctl / "off" / "inside");
  std::ofstream(ctl / "off" / "inside" / "keep") << "x";
  std::filesystem::create_directory(ctl / "quit");
  ASSERT_EQ(::mkfifo((ctl / "open").c_str(), 0666), 0);

  Error e = SendMarker(d, MarkerOff);
  EXPECT_EQ(e.message, (ctl / "off").string() +
                           " is a folder, not a marker file (another user may have put it there; a running instance "
                           "removes it, so try again)");
  EXPECT_EQ(SendMarker(d, MarkerOpen).message.find((ctl / "open").string() + " is a pipe, not a marker file"), 0u);

  // The routing process's look clears the names without counting them as markers.
  for (std::string_view m : {MarkerOff, MarkerQuit, MarkerOpen}) EXPECT_FALSE(TakeMarker(d, m)) << m;
  for (std::string_view m : {MarkerOff, MarkerQuit, MarkerOpen}) {
    ASSERT_FALSE(SendMarker(d, m)) << m;
    EXPECT_TRUE(TakeMarker(d, m)) << m;
  }
  // A full folder is moved aside whole, its contents untouched.
  size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ctl)) {
    if (entry.path().filename().string().starts_with("off.not-a-marker-")) {
      aside++;
      EXPECT_EQ(contents(entry.path() / "inside" / "keep"), "x");
    }
  }
  EXPECT_EQ(aside, 1u);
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
