#include "state/status.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace lc::state {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// 2025-03-01T12:30:05.25Z
const Time kT = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 12h + 30min + 5s + 250ms;

Status sample() {
  Status s;
  s.PID = 4242;
  s.Mode = "system-wide";
  s.V6 = "on";
  s.Since = kT - 3725s;
  s.Updated = kT;
  links::SlotStats wifi;
  wifi.Name = "Wi-Fi";
  wifi.State = "up";
  wifi.State6 = "-";
  wifi.Present = true;
  wifi.RateIn = 1250.5;
  wifi.Limit = links::Speed{50, 10};
  s.NICs = {wifi};
  s.Apps = {shaping::AppStats{.Name = "curl", .Exe = "/usr/bin/curl", .Down = 10, .Flows = 1, .Via = {{"Wi-Fi", 1}}}};
  s.Usage.Day = "2025-03-01";
  usage::AppUsage today{.Exe = "/usr/bin/curl", .Name = "curl", .Today = {5, 6}, .Month = {50, 60}, .TodayVia = {}};
  today.TodayVia["Wi-Fi"] = {5, 6};
  usage::AppUsage earlier{.Exe = "/usr/bin/git", .Name = "git", .Today = {}, .Month = {7, 8}, .TodayVia = {}};
  s.Usage.Apps = {today, earlier};
  s.Usage.Adapters = {usage::AdapterUsage{.Name = "Wi-Fi", .Today = {1, 2}, .Month = {3, 4}}};
  return s;
}

TEST(StatusFile, IsOneCompactObjectInFieldOrderWithNullForAbsentLists) {
  Status s;
  s.PID = 7;
  s.Mode = "system-wide";
  s.V6 = "off";
  s.Since = kT;
  s.Updated = kT + 500ms;
  std::string text = EncodeStatus(s);
  // The times' zone is the local one; the rest is fixed.
  EXPECT_EQ(text, R"({"PID":7,"Mode":"system-wide","V6":"off","Since":")" + FormatRFC3339(s.Since) +
                      R"(","Updated":")" + FormatRFC3339(s.Updated) +
                      R"(","NICs":null,"Apps":null,"Usage":{"Day":"","Apps":null,"Adapters":null}})");
  EXPECT_EQ(FormatRFC3339(s.Updated, 3600), "2025-03-01T13:30:05.75+01:00");
}

TEST(StatusFile, RoundTripsEveryField) {
  Status s = sample();
  std::string text = EncodeStatus(s);
  EXPECT_THAT(text, HasSubstr(R"("Usage":{"Day":"2025-03-01","Apps":[{"Exe":"/usr/bin/curl","Name":"curl",)"
                              R"("Today":{"Down":5,"Up":6},"Month":{"Down":50,"Up":60},)"
                              R"("TodayVia":{"Wi-Fi":{"Down":5,"Up":6}}},)"
                              R"({"Exe":"/usr/bin/git","Name":"git","Today":{"Down":0,"Up":0},)"
                              R"("Month":{"Down":7,"Up":8},"TodayVia":null}],)"
                              R"("Adapters":[{"Name":"Wi-Fi","Today":{"Down":1,"Up":2},"Month":{"Down":3,"Up":4}}]})"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  Result<Status> back = DecodeStatus(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->PID, 4242);
  EXPECT_EQ(back->Since, s.Since);
  EXPECT_EQ(back->Updated, s.Updated);
  EXPECT_EQ(back->NICs, s.NICs);
  EXPECT_EQ(back->Apps, s.Apps);
  ASSERT_EQ(back->Usage.Apps.size(), 2u);
  EXPECT_EQ(back->Usage.Apps[0].TodayVia, s.Usage.Apps[0].TodayVia);
  EXPECT_EQ(EncodeStatus(*back), text);
}

TEST(StatusFile, RefusesMembersOfTheWrongType) {
  struct Case {
    std::string text, err;
  };
  const Case cases[] = {
      {R"([])", "status: the file must hold one JSON object, not a list"},
      {R"({"PID":"12"})", "status: \"PID\" must be a whole number, not text"},
      {R"({"Updated":"yesterday"})", "status: Updated"},
      {R"({"NICs":{}})", "status: \"NICs\" must be a list, not an object"},
      {R"({"NICs":[{"Active":"3"}]})", "slot stats"},
      {R"({"Usage":{"Apps":[{"Today":{"Down":"x"}}]}})", "status: Usage: Apps: Today: \"Down\" must be a whole number, not text"},
      {R"({"Usage":{"Apps":[{"TodayVia":{"Wi-Fi":3}}]}})", "TodayVia \"Wi-Fi\""},
      {R"({"PID":)", "status.json: line 1, column 8: the text ends before the JSON value is complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Status> s = DecodeStatus(c.text);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message, HasSubstr(c.err));
  }
}

TEST(StatusFile, ReadsOnlyWhileFresh) {
  test::TempDir dir;
  std::string d = PathToUtf8(dir.path());
  EXPECT_FALSE(Read(d, kT)) << "no file";
  Status s = sample();
  Write(d, s);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "status.json.tmp"));
  // Updated is kT: fresh up to and including 3 s later, absent a moment after, and after 4 s.
  std::optional<Status> got = Read(d, kT + 3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PID, 4242);
  EXPECT_FALSE(Read(d, kT + 3s + 1ns));
  EXPECT_FALSE(Read(d, kT + 4s));
  // Written just now is fresh; dated after now is not.
  EXPECT_TRUE(Read(d, kT));
  EXPECT_FALSE(Read(d, kT - 1ns));

  // Damaged files read as absent; Clear removes the file and tolerates its absence.
  std::ofstream(dir.path() / "status.json") << R"({"PID":1,"Updated":")" << FormatRFC3339(kT) << "\"";
  EXPECT_FALSE(Read(d, kT));
  Clear(d);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "status.json"));
  Clear(d);

  // Write does not create the state folder, and its failure is silent.
  Write(PathToUtf8(dir.path() / "missing"), s);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// Times the clock cannot hold are damage, not a time that wrapped around: a file dated 1677 once
// read as written just now, and one dated 9999 as fresh forever.
TEST(StatusFile, TimesOutsideTheClocksRangeAreNeverFresh) {
  test::TempDir dir;
  std::string d = PathToUtf8(dir.path());
  const Time now = SystemNow();
  for (const char* updated : {"1677-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2200-01-01T00:00:00Z"}) {
    SCOPED_TRACE(updated);
    std::ofstream(dir.path() / "status.json", std::ios::trunc)
        << R"({"PID":1,"Mode":"system-wide","Since":")" << FormatRFC3339(now) << R"(","Updated":")" << updated << "\"}";
    EXPECT_FALSE(Read(d, now));
  }
  Result<Status> tooLate = DecodeStatus(R"({"Updated":"9999-12-31T23:59:59Z"})");
  ASSERT_FALSE(tooLate);
  EXPECT_THAT(tooLate.error().message, HasSubstr("outside the years this program can hold"));
}

TEST(StatusFile, AReaderNeverSeesAHalfWrittenFile) {
  test::TempDir dir;
  std::string d = PathToUtf8(dir.path());
  // A write that died halfway left its temporary file; the last whole file is what is read.
  Write(d, sample());
  std::string whole = EncodeStatus(sample());
  std::ofstream(dir.path() / "status.json.tmp") << whole.substr(0, whole.size() / 2);
  ASSERT_TRUE(Read(d, kT));

  // Large records rewritten as fast as possible while another thread reads: every read decodes.
  Status big = sample();
  big.NICs.resize(200, big.NICs[0]);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) Write(d, big);
  });
  int reads = 0, bad = 0;
  // At least 300 ms and 50 reads; at most 10 s should reads keep failing.
  SteadyTime end = SteadyNow() + 300ms, limit = SteadyNow() + 10s;
  while ((SteadyNow() < end || reads < 50) && SteadyNow() < limit) {
    Result<std::string> text = ReadFile(dir.path() / "status.json");
    if (!text) continue;
    reads++;
    if (!DecodeStatus(*text)) bad++;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

TEST(Markers, AreSentAndTakenOnce) {
  test::TempDir dir;
  std::string d = PathToUtf8(dir.path() / "state");
  // The ctl folder is created on demand, with its parents.
  ASSERT_FALSE(SendMarker(d, MarkerOff));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "state" / "ctl" / "off"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "state" / "ctl" / "off"), 0u);
  // Sending again keeps one marker.
  ASSERT_FALSE(SendMarker(d, MarkerOff));
  EXPECT_TRUE(TakeMarker(d, MarkerOff));
  EXPECT_FALSE(TakeMarker(d, MarkerOff));
  EXPECT_FALSE(TakeMarker(d, MarkerQuit));
}

TEST(Markers, OnlyTheFourNamesReachAPath) {
  test::TempDir dir;
  std::string d = PathToUtf8(dir.path());
  Write(d, sample());
  for (std::string_view name : {"../status.json", "status.json", "", "OFF", "ctl/../../status.json"}) {
    SCOPED_TRACE(name);
    Error e = SendMarker(d, name);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message, HasSubstr("unknown control marker"));
    EXPECT_FALSE(TakeMarker(d, name));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "status.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ctl"));
}

TEST(Markers, ClearMarkersRemovesTheFourAndNothingElse) {
  test::TempDir dir;
  std::string d = PathToUtf8(dir.path());
  for (std::string_view m : {MarkerQuit, MarkerOff, MarkerOn, MarkerOpen}) ASSERT_FALSE(SendMarker(d, m));
  std::ofstream(dir.path() / "ctl" / "notes") << "keep";
  ClearMarkers(d);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "ctl")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"notes"});
  ClearMarkers(d);  // nothing there: no complaint
}

TEST(Markers, OneOfManyRacingProcessesTakesIt) {
  test::TempDir dir;
  std::string d = PathToUtf8(dir.path());
  constexpr int kRounds = 3, kRacers = 4;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(SendMarker(d, MarkerQuit));
    std::string go = PathToUtf8(dir.path() / ("go" + std::to_string(round)));
    std::vector<test::Child> racers;
    for (int i = 0; i < kRacers; i++) {
      auto c = test::Child::Start(test::FakeRouterPath(), {"-take", "quit", "-state-dir", d, "-go", go});
      ASSERT_TRUE(c) << c.error().message;
      racers.push_back(std::move(*c));
    }
    std::ofstream(PathFromUtf8(go)) << "";
    int took = 0;
    for (test::Child& c : racers) {
      std::optional<int> status = c.Wait(30s);
      ASSERT_TRUE(status);
      ASSERT_TRUE(*status == 0 || *status == 1) << *status;
      took += *status == 0;
    }
    EXPECT_EQ(took, 1);
  }
}

}  // namespace
}  // namespace lc::state
