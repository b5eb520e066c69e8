#include "usage/history.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"
#include "usage/ledger.h"

namespace lc::usage {
namespace {

std::string describe(const Row& r) {
  return r.Date + " " + r.Exe + " " + r.Name + " " + r.Adapter + " " + std::to_string(r.Down) + "/" +
         std::to_string(r.Up);
}

std::vector<std::string> describe(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(describe(r));
  return out;
}

const std::vector<Row> kRows = {
    {"2025-03-02", "C:\\b.exe", "b.exe", "Wi-Fi", 1, 1}, {"2025-03-01", "C:\\B.EXE", "B.EXE", "Wi-Fi", 10, 0},
    {"2025-03-01", "C:\\a.exe", "a.exe", "eth0", 5, 5},  {"2025-03-01", "C:\\a.exe", "a.exe", "LTE", 2, 0},
    {"2025-03-01", "C:\\b.exe", "b.exe", "LTE", 0, 3},  // same program as B.EXE that day
    {"2025-03-03", "C:\\c.exe", "c.exe", "Wi-Fi", 6, 6},
};

TEST(History, NewHistoryBuildsProgramAndAdapterTables) {
  History h = NewHistory(kRows);
  const DayRecord& day = h.days().at("2025-03-01");
  ASSERT_EQ(day.apps.size(), 2u);
  const AppRecord& b = day.apps.at("c:\\b.exe");
  EXPECT_EQ(b.exe, "C:\\B.EXE");  // the first row of the day names the record
  EXPECT_EQ(b.via, (ByAdapter{{"LTE", {0, 3}}, {"Wi-Fi", {10, 0}}}));
  EXPECT_EQ(day.adapters, (ByAdapter{{"LTE", {2, 3}}, {"Wi-Fi", {10, 0}}, {"eth0", {5, 5}}}));
}

TEST(History, RowsCoverTheRangeSorted) {
  History h = NewHistory(kRows);
  EXPECT_EQ(describe(h.Rows("2025-03-01", "2025-03-02")), (std::vector<std::string>{
                                                              "2025-03-01 C:\\B.EXE B.EXE LTE 0/3",
                                                              "2025-03-01 C:\\B.EXE B.EXE Wi-Fi 10/0",
                                                              "2025-03-01 C:\\a.exe a.exe LTE 2/0",
                                                              "2025-03-01 C:\\a.exe a.exe eth0 5/5",
                                                              "2025-03-02 C:\\b.exe b.exe Wi-Fi 1/1",
                                                          }));
  EXPECT_EQ(describe(h.Rows("2025-03-03", "2025-03-03")),
            (std::vector<std::string>{"2025-03-03 C:\\c.exe c.exe Wi-Fi 6/6"}));
  EXPECT_TRUE(h.Rows("2025-03-03", "2025-03-01").empty());
  EXPECT_TRUE(h.Rows("2025-04-01", "2025-04-30").empty());
  EXPECT_EQ(h.Rows("", "9999").size(), 6u);
}

TEST(History, RowsLeaveOutProgramsWithoutTrafficAndAdapterTotals) {
  Days days;
  days["2025-03-01"].apps["idle.exe"] = AppRecord{"idle.exe", "idle.exe", {}};
  days["2025-03-01"].adapters["Wi-Fi"] = Bytes{9, 9};
  EXPECT_TRUE(History(days).Rows("2025-03-01", "2025-03-01").empty());
}

TEST(History, AppsGroupAndSort) {
  std::vector<Row> rows = kRows;
  rows.push_back({"2025-03-04", "C:\\d.exe", "d.exe", "Wi-Fi", 12, 0});  // a.exe, c.exe and d.exe: 12 each
  History h = NewHistory(rows);
  std::vector<AppTotal> apps = h.Apps("2025-03-01", "2025-03-04");
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0].Exe, "C:\\B.EXE");  // named after its earliest row
  EXPECT_EQ(apps[0].Name, "B.EXE");
  EXPECT_EQ(apps[0].Total, (Bytes{11, 4}));
  EXPECT_EQ(apps[0].Via, (ByAdapter{{"LTE", {0, 3}}, {"Wi-Fi", {11, 1}}}));
  EXPECT_EQ(apps[1].Name, "a.exe");  // equal totals by name
  EXPECT_EQ(apps[1].Total, (Bytes{7, 5}));
  EXPECT_EQ(apps[2].Name, "c.exe");
  EXPECT_EQ(apps[3].Name, "d.exe");

  EXPECT_EQ(h.Apps("2025-03-02", "2025-03-02").at(0).Exe, "C:\\b.exe");
  EXPECT_TRUE(h.Apps("2025-03-02", "2025-03-01").empty());
}

TEST(History, ReadHistoryNeverFails) {
  test::TempDir dir;
  EXPECT_TRUE(ReadHistory(dir.path() / "usage.json").days().empty());
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "usage.json", "{\"days\":"));
  EXPECT_TRUE(ReadHistory(dir.path() / "usage.json").days().empty());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "usage.json"));  // left as it was

  Time now = FromLocal(2025, 3, 15, 12, 0, 0);
  Ledger ledger(dir.path() / "usage.json", [&] { return now; });
  ledger.AddApp("C:\\a.exe", "a.exe", "Wi-Fi", 3, 4);
  ASSERT_FALSE(ledger.Flush());
  History h = ReadHistory(dir.path() / "usage.json");
  EXPECT_EQ(h.days(), ledger.Snapshot());
  EXPECT_EQ(describe(h.Rows("2025-03-15", "2025-03-15")),
            (std::vector<std::string>{"2025-03-15 C:\\a.exe a.exe Wi-Fi 3/4"}));
}

}  // namespace
}  // namespace lc::usage
