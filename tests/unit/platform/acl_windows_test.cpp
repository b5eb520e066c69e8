#include "platform/acl_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace lc::platform {
namespace {

using ::testing::HasSubstr;

// Real security descriptors, written in their text form, read as the program reads a folder's.
TEST(AdminDirWindows, ReadsOwnersAndAccessLists) {
  struct Case {
    std::string sddl;
    std::string who;  // empty: only administrators can change it
  };
  const Case cases[] = {
      // What the program makes its folders with.
      {"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", ""},
      // Program Files below the installer: users read and run, the creator-owner entry is for what
      // is made inside.
      {"O:BAD:AI(A;ID;0x1301bf;;;SY)(A;ID;0x1301bf;;;BA)(A;ID;0x1200a9;;;BU)(A;OICIIOID;GA;;;CO)", ""},
      // A folder an ordinary program made under ProgramData: its user owns it.
      {"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001"},
      // The administrators' folder, but users may add files (as ProgramData passes on).
      {"O:BAD:(A;OICI;FA;;;BA)(A;CI;0x6;;;BU)", "S-1-5-32-545"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sddl);
    Result<Security> s = SecurityFromSddl(c.sddl);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(WritableByOthers(*s).value_or(""), c.who);
  }
}

TEST(AdminDirWindows, AFolderSomeoneElseMadeIsRefused) {
  // A folder made by an ordinary program belongs to its user, who may change it: it never passes
  // for an administrators' folder. (Wine keeps no access lists of its own on files, so every folder
  // there is its user's, including one the program makes; real Windows keeps what it is given.)
  test::TempDir dir;
  std::filesystem::path mine = dir.path() / "made-by-a-user";
  std::filesystem::create_directory(mine);
  Error e = CheckAdminDir(mine);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message, HasSubstr(PathToUtf8(mine) + ": "));
  EXPECT_THAT(e.message, HasSubstr(" can change it; it must be a folder only administrators can change"));

  // A file in its place is not a folder.
  std::filesystem::path file = dir.path() / "a-file";
  ASSERT_FALSE(WriteFileAtomic(file, "x"));
  EXPECT_EQ(CheckAdminDir(file).message, PathToUtf8(file) + ": not a folder (a link or a file is in its place)");
  EXPECT_TRUE(CheckAdminDir(dir.path() / "missing"));
}

TEST(AdminDirWindows, NamesTrustees) {
  EXPECT_THAT(TrusteeName("S-1-5-32-544"), HasSubstr("Administrators"));
  EXPECT_EQ(TrusteeName("not a sid"), "not a sid");
}

}  // namespace
}  // namespace lc::platform
