#include "gui/icons.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include "base/file.h"
#include "uikit/png.h"

namespace lc::gui {
namespace {

namespace fs = std::filesystem;

// A small XDG data folder: desktop entries and an icon theme.
class IconFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("lc_icons_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    dirs.data = {(root / "home").string(), (root / "usr").string()};
    dirs.extra = {(root / "pixmaps").string()};
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const fs::path& rel, std::string_view text) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    ASSERT_FALSE(WriteFileAtomic(p, text));
  }
  std::string png(const fs::path& rel, int side) {
    write(rel, uikit::EncodePng(uikit::Image(side, side)));
    return (root / rel).string();
  }

  fs::path root;
  IconDirs dirs;
};

TEST_F(IconFilesTest, TheDesktopEntryNamesTheIconAndTheThemeHasItsSizes) {
  write("usr/applications/editor.desktop",
        "[Desktop Entry]\nName=Editor\nExec=env LANG=C \"/opt/editor/bin/editor\" %F\nIcon=editor-app\n"
        "[Desktop Action new]\nIcon=wrong\n");
  std::string i16 = png("usr/icons/hicolor/16x16/apps/editor-app.png", 16);
  std::string i48 = png("usr/icons/hicolor/48x48/apps/editor-app.png", 48);
  std::string i128 = png("usr/icons/hicolor/128x128/apps/editor-app.png", 128);
  EXPECT_EQ(FindIconFile("/opt/editor/bin/editor", 40, dirs), i48);
  EXPECT_EQ(FindIconFile("/opt/editor/bin/editor", 16, dirs), i16);
  EXPECT_EQ(FindIconFile("/opt/editor/bin/editor", 200, dirs), i128);  // none that large: the largest
}

TEST_F(IconFilesTest, ByPathBeforeByNameThenTheProgramsOwnName) {
  write("home/applications/a.desktop", "[Desktop Entry]\nExec=tool --x\nIcon=by-name\n");
  write("usr/applications/b.desktop", "[Desktop Entry]\nTryExec=/usr/bin/tool\nExec=tool\nIcon=by-path\n");
  std::string byName = png("usr/icons/Other/apps/48/by-name.png", 48);
  std::string byPath = png("usr/icons/hicolor/48x48/apps/by-path.png", 48);
  std::string own = png("pixmaps/lonely.png", 32);
  EXPECT_EQ(FindIconFile("/usr/bin/tool", 40, dirs), byPath);
  EXPECT_EQ(FindIconFile("/usr/local/bin/tool", 40, dirs), byName);
  EXPECT_EQ(FindIconFile("/usr/bin/lonely", 40, dirs), own);
  EXPECT_EQ(FindIconFile("/usr/bin/nothing", 40, dirs), "");
}

TEST_F(IconFilesTest, IconValuesThatAreNotPlainNamesOrPngFiles) {
  std::string abs = png("elsewhere/x.png", 32);
  write("usr/applications/abs.desktop", "[Desktop Entry]\nExec=/bin/abs\nIcon=" + abs + "\n");
  write("usr/applications/svg.desktop", "[Desktop Entry]\nExec=/bin/svg\nIcon=/usr/share/x.svg\n");
  write("usr/applications/up.desktop", "[Desktop Entry]\nExec=/bin/up\nIcon=../../etc/passwd\n");
  write("usr/applications/ext.desktop", "[Desktop Entry]\nExec=/bin/ext\nIcon=ext-icon.png\n");
  std::string ext = png("usr/icons/hicolor/32x32/apps/ext-icon.png", 32);
  EXPECT_EQ(FindIconFile("/bin/abs", 32, dirs), abs);
  EXPECT_EQ(FindIconFile("/bin/svg", 32, dirs), "");
  EXPECT_EQ(FindIconFile("/bin/up", 32, dirs), "");
  EXPECT_EQ(FindIconFile("/bin/ext", 32, dirs), ext);
}

TEST_F(IconFilesTest, LoadProgramIconReadsShrinksAndRefusesBadFiles) {
  // LoadProgramIcon reads this user's folders: point them here.
  std::string oldHome = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  std::string oldDirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
  setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_DIRS", (root / "usr").c_str(), 1);
  png("usr/icons/hicolor/256x256/apps/big.png", 256);
  write("usr/icons/hicolor/48x48/apps/broken.png", "\x89PNG\r\n\x1a\n but not really");
  std::string huge = uikit::EncodePng(uikit::Image(1, 1));
  huge[16] = 0, huge[17] = 0, huge[18] = 0x07, huge[19] = 0xD0;  // width 2000 in the header
  write("usr/icons/hicolor/48x48/apps/huge.png", huge);

  Result<IconPixels> big = LoadProgramIcon("/usr/bin/big", 40);
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->width, 40);
  EXPECT_EQ(big->rgba.size(), 40u * 40 * 4);
  Result<IconPixels> broken = LoadProgramIcon("/usr/bin/broken", 40);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("not a PNG image"), std::string::npos) << broken.error().message;
  Result<IconPixels> tooBig = LoadProgramIcon("/usr/bin/huge", 40);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().message.find("2000 x 1 pixels"), std::string::npos) << tooBig.error().message;
  EXPECT_FALSE(LoadProgramIcon("/usr/bin/none", 40));
  // A pipe where the icon should be is refused rather than read (reading would never end).
  ASSERT_EQ(mkfifo((root / "pipe.png").c_str(), 0600), 0);
  write("usr/applications/pipe.desktop",
        "[Desktop Entry]\nExec=/usr/bin/piped\nIcon=" + (root / "pipe.png").string() + "\n");
  Result<IconPixels> piped = LoadProgramIcon("/usr/bin/piped", 40);
  ASSERT_FALSE(piped);
  EXPECT_NE(piped.error().message.find("is not a file"), std::string::npos) << piped.error().message;

  auto restore = [](const char* name, const std::string& old) {
    if (old.empty()) {
      unsetenv(name);
    } else {
      setenv(name, old.c_str(), 1);
    }
  };
  restore("XDG_DATA_HOME", oldHome);
  restore("XDG_DATA_DIRS", oldDirs);
}

}  // namespace
}  // namespace lc::gui
