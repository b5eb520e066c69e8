#include "state/status_rows.h"

#include <gtest/gtest.h>

namespace lc::state {
namespace {

using links::SlotStats;
using links::Speed;
using shaping::AppStats;

TEST(SlotStatsJSON, UsesTheFieldNamesInOrderAndReadsBack) {
  SlotStats r;
  r.Name = "v6only";
  r.Latency = 12.5;
  r.Kind = "internet";
  r.Conn = "wifi";
  r.IP6 = "2001:db8::9";
  r.State = "-";
  r.State6 = "no internet";
  r.Weight = r.Weight6 = 1;
  r.Present = true;
  r.BytesIn = 15;
  r.Limit = Speed{50, 10};
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"Name":"v6only","Latency":12.5,"Kind":"internet","Conn":"wifi","IP":"","IP6":"2001:db8::9",)"
            R"("State":"-","State6":"no internet","Weight":1,"Weight6":1,"Present":true,"Active":0,"Total":0,)"
            R"("Failed":0,"BytesIn":15,"BytesOut":0,"RateIn":0,"RateOut":0,"LinkIn":0,"LinkOut":0,"Peak":0,)"
            R"("Peak6":0,"Limit":{"down":50,"up":10}})");
  Result<SlotStats> back = SlotStatsFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(SlotStatsFromJSON(nlohmann::json::parse(R"({"Active":"3"})")));
}

TEST(AppStatsJSON, UsesTheFieldNamesAndLeavesOutAnEmptyVia) {
  AppStats s{.Name = "curl",
             .Exe = "/usr/bin/curl",
             .Down = 2000,
             .Up = 0.5,
             .TotalDown = 1000,
             .TotalUp = 1,
             .Flows = 2,
             .Via = {{"Wi-Fi", 1}, {"Ethernet", 1}}};
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"Name":"curl","Exe":"/usr/bin/curl","Down":2000,"Up":0.5,"TotalDown":1000,"TotalUp":1,)"
            R"("Flows":2,"Via":{"Ethernet":1,"Wi-Fi":1}})");
  Result<AppStats> back = AppStatsFromJSON(nlohmann::json(s));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);

  s.Via.clear();
  s.Flows = 0;
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"Name":"curl","Exe":"/usr/bin/curl","Down":2000,"Up":0.5,"TotalDown":1000,"TotalUp":1,"Flows":0})");

  struct Bad {
    const char* text;
    const char* err;
  };
  for (Bad c : {Bad{R"({"Flows":1.5})", "app stats: \"Flows\" must be a whole number, not 1.5"},
                Bad{R"({"Via":{"Wi-Fi":"1"}})", "app stats: \"Via\" for \"Wi-Fi\" must be a whole number, not text"},
                Bad{R"({"Name":3})", "app stats: \"Name\" must be text, not 3"},
                Bad{"[]", "app stats must be an object, not a list"}}) {
    SCOPED_TRACE(c.text);
    Result<AppStats> got = AppStatsFromJSON(nlohmann::json::parse(c.text));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.err);
  }
}

}  // namespace
}  // namespace lc::state
