#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "base/file.h"
#include "support/temp_dir.h"

namespace lc::app {
namespace {

constexpr std::string_view kOn =
    "usage statistics are ON: an anonymous report goes out about once a day (see \"Usage statistics\" in the terms "
    "of use).\n";
constexpr std::string_view kOff = "usage statistics are OFF: nothing is sent.\n";
constexpr std::string_view kNew = "usage statistics: not asked yet. Nothing is sent until you agree.\n";

class StatsCommand : public ::testing::Test {
 protected:
  // The command's output, or "error: <message>".
  std::string run(std::vector<std::string> args) {
    std::string out;
    Error e = statsCommand(path.string(), args, [&](std::string_view text) { out += text; });
    return e ? "error: " + e.message : out;
  }
  std::string file() {
    auto got = ReadFile(path);
    return got ? *got : "";
  }
  std::string id() {
    std::smatch m;
    std::string text = file();
    static const std::regex re(R"re("id": "([0-9a-f]{32})")re");
    return std::regex_search(text, m, re) ? m[1].str() : "";
  }
  test::TempDir tmp;
  std::filesystem::path path = tmp.path() / "conf" / "telemetry.json";
};

TEST_F(StatsCommand, TextsAndFile) {
  EXPECT_EQ(run({"status"}), kNew);
  EXPECT_FALSE(std::filesystem::exists(path)) << "status wrote the file";
  EXPECT_EQ(run({"off-if-new"}), kOff);
  EXPECT_EQ(file(), "{\n  \"choice\": \"no\",\n  \"last_sent\": \"0001-01-01T00:00:00Z\"\n}");
  EXPECT_EQ(run({"on"}), kOn);
  std::string first = id();
  ASSERT_EQ(first.size(), 32u) << file();
  EXPECT_EQ(file(),
            "{\n  \"choice\": \"yes\",\n  \"id\": \"" + first + "\",\n  \"last_sent\": \"0001-01-01T00:00:00Z\"\n}");
  EXPECT_EQ(run({"off-if-new"}), kOn) << "off-if-new changed a choice already made";
  EXPECT_EQ(run({"off"}), kOff);
  EXPECT_EQ(id(), first) << "declining lost the ID";
  EXPECT_EQ(run({"on"}), kOn);
  EXPECT_EQ(id(), first) << "agreeing again made a new ID";
  EXPECT_EQ(run({"status"}), kOn);
}

TEST_F(StatsCommand, UsageErrors) {
  const std::vector<std::string> cases[] = {{}, {"on", "off"}, {"maybe"}, {"ON"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "<none>" : args[0]);
    EXPECT_EQ(run(args), "error: usage: lanecaster stats on|off|status");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(StatsCommand, HandlerExitsOneOnUsageError) {
  std::string err;
  Io io{[](std::string_view) {}, [&](std::string_view t) { err += t; }, nullptr};
  std::vector<std::string> args{"stats", "bogus"};
  EXPECT_EQ(Dispatch(args, io), 1);
  EXPECT_EQ(err, "error: usage: lanecaster stats on|off|status\n");
}

}  // namespace
}  // namespace lc::app
