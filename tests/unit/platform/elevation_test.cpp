#include "platform/elevation.h"

#include <gtest/gtest.h>

namespace lc::platform {
namespace {

// Each argument with its quoted form; the Windows test reads them back through the system's own
// splitter.
struct QuoteCase {
  std::string arg, quoted;
};
const QuoteCase kQuoteCases[] = {
    {"autostart", "autostart"},
    {"", R"("")"},
    {"two words", R"("two words")"},
    {"tab\there", "\"tab\there\""},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(a"b)", R"("a\"b")"},
    {R"(C:\path\)", R"(C:\path\)"},
    {R"(\\server\share)", R"(\\server\share)"},
    {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
    {R"(C:\Program Files\\)", R"("C:\Program Files\\\\")"},
    {R"(back\\"quote)", R"("back\\\\\"quote")"},
    {R"(x\ "y")", R"("x\ \"y\"")"},
};

TEST(WindowsArgs, QuotesByTheSplittersRules) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted);
  }
  const std::vector<std::string> args{"run", "-state-dir", R"(C:\Users\A B\AppData\Local\lanecaster\)", ""};
  EXPECT_EQ(JoinWindowsArgs(args), R"(run -state-dir "C:\Users\A B\AppData\Local\lanecaster\\" "")");
}

TEST(ElevationCommand, SudoOnATerminalElsePkexec) {
  const std::vector<std::string> args{"run", "-for", "10s"};
  EXPECT_EQ(ElevationCommand("/opt/lc/lanecaster", args, true),
            (std::vector<std::string>{"sudo", "--", "/opt/lc/lanecaster", "run", "-for", "10s"}));
  EXPECT_EQ(ElevationCommand("/opt/lc/lanecaster", args, false),
            (std::vector<std::string>{"pkexec", "/opt/lc/lanecaster", "run", "-for", "10s"}));
}

TEST(WindowsArgs, TheTailFollowsTheProgramsNameAsTheSplitterReadsIt) {
  struct Case {
    std::u16string line, tail;
  };
  const Case cases[] = {
      {u"lanecaster status", u" status"},
      {u"lanecaster", u""},
      {u"\"C:\\Program Files\\Lanecaster\\lanecaster.com\" run -for 10s", u" run -for 10s"},
      // Inside the name's quotes nothing is an escape, and the tail keeps its own quoting.
      {u"\"C:\\a b\\\" \"x y\"", u" \"x y\""},
      {u"lanecaster\tautostart  on", u"\tautostart  on"},
      {u"\"unterminated name", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandTail(c.line), c.tail);
  }
}

TEST(ProgramFolderWarning, SaysWhatWhoAndHow) {
  EXPECT_EQ(ProgramFolderWarningText("the folder C:\\Users\\a\\Downloads", "PC\\a", "Install it properly."),
            "warning: the folder C:\\Users\\a\\Downloads can be changed without administrator rights (PC\\a may "
            "change it), so a program run by any user could put code there that then runs with administrator rights. "
            "Install it properly.\n");
}

}  // namespace
}  // namespace lc::platform
