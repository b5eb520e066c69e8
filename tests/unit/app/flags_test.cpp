#include "app/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lc::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A set with one flag of each kind, as a command builds it.
struct Fixture {
  std::string name;
  bool verbose = false;
  int count = 0;
  std::chrono::nanoseconds every{};
  FlagSet fs{"demo"};
  Fixture() {
    fs.String(&name, "name", "def", "a name");
    fs.Bool(&verbose, "v", false, "say more");
    fs.Int(&count, "count", 7, "how many");
    fs.Duration(&every, "every", 5s, "how often");
  }
};

TEST(FlagSet, ParsesTheAcceptedForms) {
  struct Case {
    std::vector<std::string> words;
    std::string name;
    bool verbose;
    int count;
    std::chrono::nanoseconds every;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "def", false, 7, 5s, {}},
      {{"-name", "x"}, "x", false, 7, 5s, {}},
      {{"--name=x y"}, "x y", false, 7, 5s, {}},
      {{"-name="}, "", false, 7, 5s, {}},
      {{"-name", "-v"}, "-v", false, 7, 5s, {}},  // a value may look like a flag
      {{"-v"}, "def", true, 7, 5s, {}},
      {{"-v=false"}, "def", false, 7, 5s, {}},
      {{"--v=T"}, "def", true, 7, 5s, {}},
      {{"-v", "false"}, "def", true, 7, 5s, {"false"}},  // a boolean never takes the next word
      {{"-count", "-3"}, "def", false, -3, 5s, {}},
      {{"-count=0x10"}, "def", false, 16, 5s, {}},
      {{"-every", "1m30s"}, "def", false, 7, 90s, {}},
      {{"-every=300ms", "-every", "0"}, "def", false, 7, 0s, {}},
      {{"one", "-v"}, "def", false, 7, 5s, {"one", "-v"}},  // flags end at the first other word
      {{"-v", "-", "x"}, "def", true, 7, 5s, {"-", "x"}},
      {{"--", "-v"}, "def", false, 7, 5s, {"-v"}},  // "--" ends them and is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Fixture f;
    auto exit = f.fs.Parse(c.words);
    ASSERT_FALSE(exit) << exit->message;
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.verbose, c.verbose);
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(f.every, c.every);
    EXPECT_EQ(std::vector<std::string>(f.fs.Args().begin(), f.fs.Args().end()), c.rest);
  }
}

TEST(FlagSet, MistakesEndWithTheProblemAndTheFlagList) {
  struct Case {
    std::vector<std::string> words;
    std::string problem;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-count", "x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"-count", "99999999999"}, "invalid value \"99999999999\" for flag -count: value out of range"},
      {{"-count", "09"}, "invalid value \"09\" for flag -count: parse error"},
      {{"-every", "5"}, "invalid value \"5\" for flag -every: duration \"5\" has no unit (write it like 5s, 300ms or 1m30s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    Fixture f;
    auto exit = f.fs.Parse(c.words);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->message, c.problem + "\n" + f.fs.Usage());
  }
}

TEST(FlagSet, HelpPrintsTheListAndSucceeds) {
  for (std::string word : {"-h", "-help", "--help"}) {
    Fixture f;
    auto exit = f.fs.Parse(std::vector<std::string>{word, "-nope"});
    ASSERT_TRUE(exit) << word;
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->message, f.fs.Usage());
  }
}

TEST(FlagSet, ListsFlagsSortedWithTypesAndNonZeroDefaults) {
  Fixture f;
  std::string zero;
  f.fs.String(&zero, "a-empty", "", "line one\nline two");
  EXPECT_EQ(f.fs.Usage(),
            "Usage of demo:\n"
            "  -a-empty string\n"
            "    \tline one\n"
            "    \tline two\n"
            "  -count int\n"
            "    \thow many (default 7)\n"
            "  -every duration\n"
            "    \thow often (default 5s)\n"
            "  -name string\n"
            "    \ta name (default \"def\")\n"
            "  -v\tsay more\n");
}

}  // namespace
}  // namespace lc::app
