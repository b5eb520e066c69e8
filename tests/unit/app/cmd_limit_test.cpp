#include "app/commands.h"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "policy/rules.h"
#include "support/temp_dir.h"

namespace lc::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// `lanecaster limit -rules <file> args...` on a rules file in a temporary folder.
class LimitCommand : public ::testing::Test {
 protected:
  Outcome limit(std::vector<std::string> args) {
    std::vector<std::string> words{"limit", "-rules", path};
    words.insert(words.end(), args.begin(), args.end());
    Outcome r;
    Io io{[&](std::string_view t) { r.out += t; }, [&](std::string_view t) { r.err += t; }, nullptr};
    r.status = Dispatch(words, io);
    return r;
  }
  policy::SpeedTable caps() {
    Result<policy::File> f = policy::LoadFile(path);
    EXPECT_TRUE(f) << f.error().message;
    return f ? f->AdapterLimits : policy::SpeedTable{};
  }

  test::TempDir dir;
  std::string path = PathToUtf8(dir.path() / "conf" / "rules.json");
};

TEST_F(LimitCommand, SetListReplaceRemove) {
  Outcome none = limit({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "No adapter has a speed limit. Set one with: lanecaster limit <adapter> <down Mbit/s> [<up Mbit/s>]\n");

  // The rules and the default adapter stay as they are through every change.
  policy::Rule rule{.Exe = "app.exe", .Adapter = "Wi-Fi"};
  ASSERT_FALSE(policy::SaveFile(path, policy::File{"Wi-Fi", {rule}, {}}));

  Outcome set = limit({" Wi-Fi ", "50"});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "Wi-Fi: limited to 50 Mbit/s each way.\n");
  EXPECT_EQ(limit({"Ethernet", "20", "5"}).out, "Ethernet: limited to \u219320 \u21915 Mbit/s.\n");
  EXPECT_EQ(limit({"R\u00e9seau", "7.5", "off"}).out, "R\u00e9seau: limited to \u21937.5 Mbit/s.\n");

  Outcome list = limit({});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out,
            "Ethernet             \u219320 \u21915 Mbit/s\n"
            "R\u00e9seau               \u21937.5 Mbit/s\n"
            "Wi-Fi                50 Mbit/s each way\n");

  // A name in another case replaces the entry and is stored as given.
  EXPECT_EQ(limit({"wi-fi", "1e2"}).out, "wi-fi: limited to 100 Mbit/s each way.\n");
  EXPECT_EQ(caps(), (policy::SpeedTable{{"Ethernet", {20, 5}}, {"R\u00e9seau", {7.5, 0}}, {"wi-fi", {100, 100}}}));

  Outcome off = limit({"WI-FI", "off"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "WI-FI: no speed limit.\n");
  EXPECT_EQ(limit({"Ethernet", "None", "unlimited"}).out, "Ethernet: no speed limit.\n");
  EXPECT_EQ(caps(), (policy::SpeedTable{{"R\u00e9seau", {7.5, 0}}}));

  Result<policy::File> f = policy::LoadFile(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->DefaultAdapter, "Wi-Fi");
  EXPECT_EQ(f->Rules, std::vector<policy::Rule>{rule});
}

TEST_F(LimitCommand, MistakesAndTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view err;  // the start of standard error
  };
  const std::string usage = "usage: lanecaster limit [-rules file] [<adapter> <down Mbit/s> [<up Mbit/s>]|off]\n";
  const Case cases[] = {
      {{"Wi-Fi"}, 2, usage},
      {{"Wi-Fi", "1", "2", "3"}, 2, usage},
      {{"Wi-Fi", "fast"}, 1, "error: enter a speed in Mbit/s, like 50 or 7.5 (0 for unlimited)\n"},
      {{"Wi-Fi", "-1"}, 1, "error: the speed must be between 0 and 1000000 Mbit/s\n"},
      {{"Wi-Fi", "5", "NaN"}, 1, "error: enter a speed in Mbit/s"},
      {{"Wi-Fi", "2000000"}, 1, "error: the speed must be between"},
      {{"merge", "5"}, 1, "error: \"adapter_limits_mbit\" needs an adapter name, as \"lanecaster list\" shows it\n"},
      {{" ", "5"}, 1, "error: \"adapter_limits_mbit\" needs an adapter name"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = limit(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, StartsWith(std::string(c.err)));
    EXPECT_EQ(r.out, "");
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(path)));
}

TEST_F(LimitCommand, BadFileIsAnErrorExit) {
  std::filesystem::create_directories(dir.path() / "conf");
  std::ofstream(PathFromUtf8(path)) << "{\"adapter_limits_mbit\": {\"Wi-Fi\": {\"down\": 5, \"left\": 1}}}";
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Wi-Fi", "5"}}) {
    Outcome r = limit(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: " + path +
                  ": line 1, column 47: \"adapter_limits_mbit\" for \"Wi-Fi\": a speed cap is a number in Mbit/s "
                  "(both ways) or {\"down\": 50, \"up\": 10}\n");
  }
}

// Four `limit` runs at once once shared one temporary file: some reported an error although their
// change was saved, some success although it was lost. Now every success is in the file.
TEST_F(LimitCommand, RunsAtTheSameTimeAllLand) {
  constexpr int kRuns = 4, kEach = 5;
  std::atomic<int> failed{0};
  std::vector<std::thread> runs;
  for (int r = 0; r < kRuns; r++) {
    runs.emplace_back([&, r] {
      for (int i = 0; i < kEach; i++) {
        Outcome o = limit({"LTE-" + std::to_string(r) + "-" + std::to_string(i), "5"});
        if (o.status != 0) {
          failed++;
          ADD_FAILURE() << o.err;
        }
      }
    });
  }
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(caps().size(), size_t{kRuns * kEach});
}

}  // namespace
}  // namespace lc::app
