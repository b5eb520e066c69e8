#include "app/commands.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "brand/ico.h"
#include "support/temp_dir.h"

namespace lc::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a command printed and returned.
struct Outcome {
  int status = -1;
  std::string out, err, alert;
};

Outcome run(std::vector<std::string> args) {
  Outcome r;
  Io io{[&](std::string_view t) { r.out += t; }, [&](std::string_view t) { r.err += t; },
        [&](std::string_view t) { r.alert += t; }};
  r.status = Dispatch(args, io);
  return r;
}

const char kUsage[] =
    "Lanecaster: choose which network adapter each app uses.\n"
    "\n"
    "  lanecaster app        the Lanecaster app: tray icon, window and routing in one program (Windows; the "
    "default)\n"
    "  lanecaster tray       the same on Windows; on other systems the tray icon on its own\n"
    "  lanecaster run        system-wide ON in a console window (asks for admin/root); Ctrl+C or \"off\" turns it "
    "OFF\n"
    "  lanecaster on|off     start/stop routing in the running app (off also works for run)\n"
    "  lanecaster quit       stop routing and quit the running app\n"
    "  lanecaster status     show whether it is on, and per-adapter load\n"
    "  lanecaster socks      plain SOCKS5 proxy on 127.0.0.1:1080 (no admin, per-app)\n"
    "  lanecaster list       show detected adapters\n"
    "  lanecaster limit [<adapter> <down Mbit/s> [<up Mbit/s>]|off]   a speed limit for a whole adapter: one\n"
    "                            number caps both ways; no arguments lists them\n"
    "  lanecaster autostart on|off|status   start the tray at sign-in (Windows: no UAC prompt)\n"
    "  lanecaster stats on|off|status   send anonymous usage statistics, or not (nothing is sent until you agree)\n"
    "  lanecaster cleanup    remove leftover routes after a crash (admin/root)\n"
    "  lanecaster install    sudo: macOS lets the tray start without a password; Linux installs the systemd "
    "service (uninstall removes it)\n"
    "  lanecaster version\n"
    "\n"
    "Flags for run/socks: -include \"WiFi,Ethernet 3\"  -weight \"Name=3\"  -auto-weight=false  -stats 5s\n";

TEST(Commands, UsageTextIsExact) { EXPECT_EQ(UsageText(), kUsage); }

TEST(Commands, VersionPrintsNameAndVersion) {
  Outcome r = run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Lanecaster 1.2.1\n");
  EXPECT_EQ(r.err, "");
}

TEST(Commands, UnknownWordsGetTheUsageText) {
  // Matching is exact. (No word at all starts the desktop application.)
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"bogus"}, {"VERSION"}, {"List"}, {""}, {"help"}, {"-h"}, {"open"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(Commands, AppAndTrayAreTheDesktopApplication) {
  for (std::string word : {"app", "tray"}) {
    SCOPED_TRACE(word);
    Outcome r = run({word, "-bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -bogus\nUsage of app:\n"));
    EXPECT_THAT(r.err, HasSubstr("-minimized"));
  }
  EXPECT_EQ(kDefaultCommand, "app");
}

TEST(Commands, InstallIsAnErrorExit) {
  for (std::string word : {"install", "uninstall"}) {
    Outcome r = run({word, "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: install is only needed on macOS\n");
    EXPECT_EQ(r.alert, "install is only needed on macOS");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Commands, AutostartNeedsExactlyOneKnownWord) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"autostart"}, {"autostart", "ON"}, {"autostart", "enable"}, {"autostart", "on", "off"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: lanecaster autostart on|off|status\n");
  }
}

TEST(Commands, IconNeedsExactlyOnePathAndSaysNothingOtherwise) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"_icon"}, {"_icon", "a.ico", "b.ico"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Commands, IconWritesTheRoutingOnTrayIcon) {
  test::TempDir dir;
  std::filesystem::path path = dir.path() / "lanecaster.ico";
  // An existing file is replaced.
  ASSERT_FALSE(WriteFileAtomic(path, "old"));
  Outcome r = run({"_icon", PathToUtf8(path)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  Result<std::string> want = brand::TrayICO(true);
  ASSERT_TRUE(want);
  Result<std::string> got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(*got == *want);

  // A folder that is not there: the error exit, and no file.
  std::filesystem::path missing = dir.path() / "missing" / "lanecaster.ico";
  Outcome bad = run({"_icon", PathToUtf8(missing)});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("error: "));
  EXPECT_THAT(bad.err, HasSubstr("lanecaster.ico"));
  EXPECT_NE(bad.alert, "");
  EXPECT_EQ(bad.out, "");
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST(Commands, ListFlagMistakesAndHelp) {
  Outcome help = run({"list", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, StartsWith("Usage of list:\n  -auto-weight\n"));
  EXPECT_EQ(help.out, "");

  Outcome bad = run({"list", "-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, StartsWith("flag provided but not defined: -bogus\nUsage of list:\n"));
  EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace lc::app
