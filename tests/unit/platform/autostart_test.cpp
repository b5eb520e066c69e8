#include "platform/autostart.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lc::platform {
namespace {

const char kPlainTask[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo><Description>Starts Lanecaster (per-app network routing) in the tray at "
    "sign-in.</Description></RegistrationInfo>\n"
    "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>PC\\alice</UserId><Delay>PT10S</Delay>"
    "</LogonTrigger></Triggers>\n"
    "  <Principals><Principal id=\"Author\"><UserId>PC\\alice</UserId><LogonType>InteractiveToken</LogonType>"
    "<RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <RestartOnFailure><Interval>PT1M</Interval><Count>5</Count></RestartOnFailure>\n"
    "    <Priority>5</Priority>\n"
    "    <Enabled>true</Enabled>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\"><Exec><Command>C:\\Program Files\\Lanecaster\\lanecaster.exe</Command>"
    "<Arguments>app -minimized</Arguments></Exec></Actions>\n"
    "</Task>";

TEST(TaskXML, PlainUserIsExact) {
  EXPECT_EQ(TaskXML(TaskUser("PC", "alice"), "C:\\Program Files\\Lanecaster\\lanecaster.exe"), kPlainTask);
}

TEST(TaskXML, EscapesTheFourCharactersInUserAndPathOnly) {
  // The plain definition with the user and the path replaced by their escaped forms.
  std::string want = kPlainTask;
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    for (size_t at = want.find(from); at != std::string::npos; at = want.find(from, at + to.size())) {
      want.replace(at, from.size(), to);
    }
  };
  replaceAll("PC\\alice", "a&amp;b&lt;c&gt;&quot;d'e");
  replaceAll("C:\\Program Files\\Lanecaster\\lanecaster.exe", "C:\\T&amp;J &lt;x&gt;\\&quot;q&quot;\\it's.exe");
  EXPECT_EQ(TaskXML(TaskUser("", "a&b<c>\"d'e"), "C:\\T&J <x>\\\"q\"\\it's.exe"), want);
}

TEST(TaskXML, UserIsDomainBackslashName) {
  EXPECT_EQ(TaskUser("CORP", "bob"), "CORP\\bob");
  EXPECT_EQ(TaskUser("", "bob"), "bob");
}

TEST(DesktopEntry, QuotesTheExecutableForTheExecLine) {
  struct Case {
    std::string exe, exec;
  };
  const Case cases[] = {
      {"/usr/bin/lanecaster", R"(Exec="/usr/bin/lanecaster" app -minimized)"},
      {"/opt/my apps/lanecaster", R"(Exec="/opt/my apps/lanecaster" app -minimized)"},
      {"/opt/a\"b$c`d/x", R"(Exec="/opt/a\\"b\\$c\\`d/x" app -minimized)"},
      {"/opt/back\\slash/100%/x", R"(Exec="/opt/back\\\\slash/100%%/x" app -minimized)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(DesktopEntry(c.exe),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Lanecaster\n"
              "Comment=Starts Lanecaster (per-app network routing) in the tray at sign-in.\n" +
                  c.exec +
                  "\n"
                  "Terminal=false\n"
                  "X-GNOME-Autostart-Delay=10\n");
  }
}

// The autostart command over a fake task store.
struct FakeSystem {
  bool exists = false;
  bool admin = true;
  std::vector<std::string> calls;
  Error failSet;
  int elevatedStatus = 0;  // what the elevated copy ends with

  AutostartOps Ops() {
    return AutostartOps{
        [this] {
          calls.push_back("query");
          return exists;
        },
        [this](bool on) {
          calls.push_back(on ? "set on" : "set off");
          if (failSet) return failSet;
          exists = on;
          return Error{};
        },
        [this] { return !admin; },
        [this]() -> Result<int> {
          calls.push_back("relaunch");
          return elevatedStatus;
        },
    };
  }
};

TEST(Autostart, WordsPrintTheirLines) {
  struct Case {
    std::string word;
    bool exists, admin;
    std::string out;
    std::vector<std::string> calls;
    bool existsAfter;
  };
  const Case cases[] = {
      // status needs no rights and never relaunches.
      {"status", true, false, "autostart is ON (starts at sign-in, no UAC prompt).\n", {"query"}, true},
      {"status", false, false, "autostart is OFF.\n", {"query"}, false},
      {"on", false, false, "", {"relaunch"}, false},
      {"off", true, false, "", {"relaunch"}, true},
      {"off", false, true, "autostart is already OFF.\n", {"query"}, false},
      {"off", true, true, "autostart is OFF.\n", {"query", "set off"}, false},
      // on replaces a task that is there.
      {"on", true, true, "autostart is ON: Lanecaster starts at sign-in without a UAC prompt.\n", {"set on"}, true},
      {"on", false, true, "autostart is ON: Lanecaster starts at sign-in without a UAC prompt.\n", {"set on"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + (c.exists ? " exists" : "") + (c.admin ? " admin" : ""));
    FakeSystem sys{.exists = c.exists, .admin = c.admin, .calls = {}, .failSet = {}};
    std::string out;
    Result<int> status = RunAutostart(c.word, sys.Ops(), [&](std::string_view t) { out += t; });
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(sys.calls, c.calls);
    EXPECT_EQ(sys.exists, c.existsAfter);
  }
}

TEST(Autostart, FailuresPrintNothing) {
  FakeSystem sys{.exists = true, .admin = true, .calls = {}, .failSet = MakeError("task scheduler: access is denied")};
  std::string out;
  for (std::string word : {"on", "off"}) {
    Result<int> status = RunAutostart(word, sys.Ops(), [&](std::string_view t) { out += t; });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "task scheduler: access is denied");
  }
  EXPECT_EQ(out, "");
}

TEST(Autostart, TheElevatedCopysStatusIsTheCommands) {
  // Without the rights the copy does the work and prints; whatever it ends with is passed on.
  for (int want : {0, 1, 2}) {
    FakeSystem sys{.exists = false, .admin = false, .calls = {}, .failSet = {}, .elevatedStatus = want};
    std::string out;
    Result<int> status = RunAutostart("on", sys.Ops(), [&](std::string_view t) { out += t; });
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, want);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace lc::platform
