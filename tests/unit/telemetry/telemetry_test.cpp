#include "telemetry/telemetry.h"

#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/sysinfo.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace lc::telemetry {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& p) {
  auto got = ReadFile(p);
  return got ? *got : std::string("<missing: ") + got.error().message + ">";
}

TEST(TelemetryState, DamagedOrMissingFileReadsAsNotAsked) {
  test::TempDir tmp;
  for (std::string text : {std::string("{not json"), std::string(R"({"choice":5})"), std::string("[]"),
                           std::string(R"({"choice":"yes","last_sent":"yesterday"})")}) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(WriteFileAtomic(tmp.path() / "telemetry.json", text));
    auto s = State::Open((tmp.path() / "telemetry.json").string());
    EXPECT_FALSE(s->Asked());
    EXPECT_FALSE(s->due());
  }
  auto missing = State::Open((tmp.path() / "none.json").string());
  EXPECT_FALSE(missing->Asked());
  // An empty path is never saved, but the choice holds in memory.
  auto memory = State::Open("");
  ASSERT_FALSE(memory->Set(true));
  EXPECT_TRUE(memory->Enabled());
}

// A report needs a real installation ID: "yes" with an ID that is missing or not 32 lowercase
// hexadecimal digits reads as not asked (never as ON), and agreeing then makes a new ID.
TEST(TelemetryState, AYesWithoutAGoodInstallIdIsNotAsked) {
  test::TempDir tmp;
  const std::filesystem::path path = tmp.path() / "telemetry.json";
  struct Case {
    std::string text;
    bool asked;
  };
  const Case cases[] = {
      {R"({"choice":"yes","last_sent":"0001-01-01T00:00:00Z"})", false},
      {R"({"choice":"yes","id":"","last_sent":"0001-01-01T00:00:00Z"})", false},
      {R"({"choice":"yes","id":"00112233445566778899AABBCCDDEEFF"})", false},
      {R"({"choice":"yes","id":"00112233445566778899aabbccddeef"})", false},
      {R"({"choice":"yes","id":"00112233445566778899aabbccddeeff0"})", false},
      {R"({"choice":"yes","id":"../../00112233445566778899aabbccdd"})", false},
      {R"({"choice":"no","id":"not an id"})", true},
      {R"({"choice":"yes","id":"00112233445566778899aabbccddeeff"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(WriteFileAtomic(path, c.text));
    auto s = State::Open(path.string());
    EXPECT_EQ(s->Asked(), c.asked);
    if (!c.asked) {
      EXPECT_FALSE(s->Enabled());
      EXPECT_FALSE(s->due());
    }
    EXPECT_TRUE(s->ID().empty() || s->ID() == "00112233445566778899aabbccddeeff") << s->ID();
  }
  ASSERT_FALSE(WriteFileAtomic(path, R"({"choice":"yes","id":"XYZ"})"));
  auto s = State::Open(path.string());
  ASSERT_FALSE(s->Set(true));
  EXPECT_TRUE(std::regex_match(s->ID(), std::regex("[0-9a-f]{32}"))) << s->ID();
  EXPECT_TRUE(State::Open(path.string())->Enabled());
}

// Two processes holding the state (the routing process and the `stats` command): each change
// applies to what the file holds at that moment, so a decline keeps the ID another one made.
TEST(TelemetryState, ChangesFromTwoHoldersBothLand) {
  test::TempDir tmp;
  const std::string path = (tmp.path() / "telemetry.json").string();
  auto first = State::Open(path);
  auto second = State::Open(path);
  ASSERT_FALSE(first->Set(true));
  const std::string id = first->ID();
  ASSERT_FALSE(second->Set(false));
  EXPECT_EQ(second->ID(), id);
  auto back = State::Open(path);
  EXPECT_FALSE(back->Enabled());
  EXPECT_EQ(back->ID(), id);
  ASSERT_FALSE(first->Set(true));
  EXPECT_EQ(State::Open(path)->ID(), id);
}

TEST(TelemetryState, DueAfterTwentyHours) {
  test::TempDir tmp;
  Time now = FromLocal(2025, 3, 1, 12);
  auto s = State::Open((tmp.path() / "telemetry.json").string(), [&] { return now; });
  EXPECT_FALSE(s->due()) << "due before the user agreed";
  ASSERT_FALSE(s->Set(true));
  EXPECT_TRUE(s->due()) << "never sent is due";
  ASSERT_FALSE(WriteFileAtomic(
      tmp.path() / "telemetry.json",
      R"({"choice":"yes","id":"00112233445566778899aabbccddeeff","last_sent":")" + FormatRFC3339(now - 19h) + "\"}"));
  s = State::Open((tmp.path() / "telemetry.json").string(), [&] { return now; });
  EXPECT_FALSE(s->due());
  now += 1h;  // exactly 20 hours: not more than 20
  EXPECT_FALSE(s->due());
  now += 1h;
  EXPECT_TRUE(s->due());
  ASSERT_FALSE(s->Set(false));
  EXPECT_FALSE(s->due());
}

class TelemetryServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = test::TestServer::Start();
    if (!s) GTEST_SKIP() << s.error().message;
    server = std::move(*s);
  }
  std::vector<nlohmann::json> pings() {
    std::vector<nlohmann::json> out;
    for (const auto& r : server->Log())
      if (r["path"] == "/v1/ping") out.push_back(r);
    return out;
  }
  std::unique_ptr<test::TestServer> server;
  test::TempDir tmp;
  Time now = FromLocal(2025, 3, 1, 12);
};

TEST_F(TelemetryServer, ReportIsExactAndMovesLastSent) {
  auto path = tmp.path() / "telemetry.json";
  auto s = State::Open(path.string(), [&] { return now; });
  platform::HttpClient hc(server->Options());
  Facts facts{"1.2.1", 3, 2, true};
  EXPECT_EQ(s->SendTo({}, hc, server->URL("/v1/ping"), facts).message, "usage statistics are off");
  EXPECT_TRUE(pings().empty()) << "sent without the user's agreement";

  ASSERT_FALSE(s->Set(true));
  ASSERT_FALSE(s->SendTo({}, hc, server->URL("/v1/ping"), facts));
  auto sent = pings();
  ASSERT_EQ(sent.size(), 1u);
  std::string build = platform::OsBuild();
  std::string want = R"({"v":1,"id":")" + s->ID() + R"(","app":"1.2.1","os":")" + platform::OsName() + "\"" +
                     (build.empty() ? "" : R"(,"os_build":")" + build + "\"") +
                     R"(,"arch":"amd64","rules":3,"adapters":2,"routing":true})";
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["body"], want);
  std::map<std::string, std::string> headers;
  for (const auto& h : sent[0]["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers["User-Agent"], "Lanecaster/1.2.1");
  EXPECT_EQ(s->LastSent(), now);
  EXPECT_EQ(readFile(path), "{\n  \"choice\": \"yes\",\n  \"id\": \"" + s->ID() + "\",\n  \"last_sent\": \"" +
                                FormatRFC3339(now) + "\"\n}");
  // Read back, the state is not due for another 20 hours.
  EXPECT_FALSE(State::Open(path.string(), [&] { return now + 1h; })->due());
}

TEST_F(TelemetryServer, ServerErrorLeavesLastSentAndIsLogged) {
  auto path = tmp.path() / "telemetry.json";
  auto s = State::Open(path.string(), [&] { return now; });
  ASSERT_FALSE(s->Set(true));
  std::string before = readFile(path);
  server->SetPingStatus(500);
  platform::HttpClient hc(server->Options());
  EXPECT_EQ(s->SendTo({}, hc, server->URL("/v1/ping"), Facts{"1.2.1", 0, 0, true}).message,
            "the statistics server answered 500 Internal Server Error");
  EXPECT_TRUE(IsZero(s->LastSent()));
  EXPECT_EQ(readFile(path), before);
  EXPECT_THAT(before, ::testing::HasSubstr("\"last_sent\": \"0001-01-01T00:00:00Z\""));

  // The loop logs the failure and tries again at the next wake-up; a 2xx answer then ends it.
  std::mutex mu;
  std::vector<std::string> logged;
  SetLog([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  int factsAsked = 0;
  {
    std::jthread run([&](std::stop_token stop) {
      s->RunWith(
          stop,
          [&] {
            ++factsAsked;
            return Facts{"1.2.1", 1, 1, true};
          },
          server->URL("/v1/ping"), 1ms, 30ms, server->Options());
    });
    for (int i = 0; i < 500 && pings().size() < 3; ++i) std::this_thread::sleep_for(10ms);
    server->SetPingStatus(204);
    for (int i = 0; i < 500 && IsZero(s->LastSent()); ++i) std::this_thread::sleep_for(10ms);
    size_t after = pings().size();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(pings().size(), after) << "sent again though not due";
  }
  SetLog(nullptr);
  EXPECT_EQ(s->LastSent(), now);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "usage statistics not sent: the statistics server answered 500 Internal Server Error\n");
  EXPECT_GE(factsAsked, 3);
}

}  // namespace
}  // namespace lc::telemetry
