#include "app/relaunch.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/common.h"
#include "base/file.h"
#include "base/folders.h"
#include "platform/executable.h"

namespace lc::app {
namespace {

// The elevated copy starts elsewhere: every path it is given is absolute, and it is told this
// process's folders.
TEST(ElevatedArgs, PathsBecomeAbsoluteAndTheFoldersAreNamed) {
  FlagSet fs("run");
  CommonFlags c;
  RegisterCommon(fs, c);
  bool hidden = false;
  std::chrono::nanoseconds forTime{};
  fs.Bool(&hidden, "hidden", false, "");
  fs.Duration(&forTime, "for", {}, "");
  auto abs = [&](std::string_view p) { return PathToUtf8(std::filesystem::current_path() / PathFromUtf8(p)); };
  const std::string absoluteRules = PathToUtf8(std::filesystem::current_path().root_path() / "etc" / "rules.json");

  struct Case {
    std::string name;
    std::vector<std::string> args, want;
  };
  const Case cases[] = {
      {"no flags", {}, {"run", "-state-dir", abs("state"), "-config-dir", abs("config")}},
      {"a path as the next word",
       {"-rules", "my rules.json", "-for", "10s"},
       {"run", "-rules", abs("my rules.json"), "-for", "10s", "-state-dir", abs("state"), "-config-dir",
        abs("config")}},
      {"a path after an equals sign, two dashes",
       {"--log=out.log", "-hidden"},
       {"run", "-log=" + abs("out.log"), "-hidden", "-state-dir", abs("state"), "-config-dir", abs("config")}},
      {"an absolute path stays",
       {"-rules", absoluteRules},
       {"run", "-rules", absoluteRules, "-state-dir", abs("state"), "-config-dir", abs("config")}},
      // A value that looks like a flag is still the value of the flag before it.
      {"a value that starts with a dash",
       {"-include", "-rules", "-hidden=false"},
       {"run", "-include", "-rules", "-hidden=false", "-state-dir", abs("state"), "-config-dir", abs("config")}},
      // The folders go before the words after the flags, which the parser would not read as flags.
      {"words after the flags",
       {"-hidden", "extra", "-rules", "x"},
       {"run", "-hidden", "-state-dir", abs("state"), "-config-dir", abs("config"), "extra", "-rules", "x"}},
      {"after --",
       {"--", "-rules", "x"},
       {"run", "-state-dir", abs("state"), "-config-dir", abs("config"), "--", "-rules", "x"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(ElevatedArgs("run", t.args, fs, "state", "config"), t.want);
  }
}

// -config-dir puts the folder, made absolute, where every reader of the configuration folder
// looks.
TEST(ConfigDirFlag, SetsTheFolderForTheWholeProcess) {
  FlagSet fs("run");
  CommonFlags c;
  RegisterCommon(fs, c);
  const std::string before = Getenv("LANECASTER_DIR");
  const std::vector<std::string> args{"-config-dir", "some config"};
  ASSERT_FALSE(fs.Parse(args));
  const std::string want = PathToUtf8(std::filesystem::current_path() / "some config");
  EXPECT_EQ(c.configDir.dir, want);
  EXPECT_EQ(Dir(), want);
  ASSERT_FALSE(platform::SetEnvironment("LANECASTER_DIR", before));
}

}  // namespace
}  // namespace lc::app
