#include "gui/usage_page.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace lc::gui {
namespace {

TEST(PeriodRange, CalendarEdges) {
  struct Case {
    Time now;
    std::string_view key;
    DayRange want;
  };
  const Time march1 = FromLocal(2025, 3, 1, 0, 30), dec31 = FromLocal(2024, 12, 31, 23, 59);
  const Case cases[] = {
      {march1, "today", {"2025-03-01", "2025-03-01"}}, {march1, "7d", {"2025-02-23", "2025-03-01"}},
      {march1, "30d", {"2025-01-31", "2025-03-01"}},   {march1, "month", {"2025-03-01", "2025-03-01"}},
      {march1, "all", {"0000-01-01", "2025-03-01"}},   {march1, "bogus", {"2025-03-01", "2025-03-01"}},
      {dec31, "7d", {"2024-12-25", "2024-12-31"}},     {dec31, "30d", {"2024-12-02", "2024-12-31"}},
      {dec31, "month", {"2024-12-01", "2024-12-31"}},  {FromLocal(2024, 3, 1), "7d", {"2024-02-24", "2024-03-01"}},
  };
  for (const Case& c : cases) EXPECT_EQ(PeriodRange(c.key, c.now), c.want) << c.key << " " << c.want.last;
}

TEST(WriteUsageCSV, BytesOnDisk) {
  test::TempDir tmp;
  const std::string path = PathToUtf8(tmp.path() / "out, 1.csv");
  ASSERT_FALSE(WriteFileAtomic(PathFromUtf8(path), std::string(10000, 'x')));  // truncated, not appended to
  const usage::Row rows[] = {
      {"2025-03-01", R"(C:\Program Files\A, B\a.exe)", "A \"quoted\" app", "WiFi", 10, 5},
      {"2025-03-01", "/usr/bin/tool", "", "Ethernet 4", 0, 7},
      {"2025-03-02", "/opt/naïve/zürich", " lead\nline", "Café Wi-Fi", 3000000000, 1},
  };
  ASSERT_FALSE(WriteUsageCSV(path, rows));
  EXPECT_EQ(*ReadFile(PathFromUtf8(path)),
            "\xEF\xBB\xBF"
            "date,app,program,adapter,downloaded_bytes,uploaded_bytes,total_bytes\n"
            "2025-03-01,\"A \"\"quoted\"\" app\",\"C:\\Program Files\\A, B\\a.exe\",WiFi,10,5,15\n"
            "2025-03-01,(unidentified),/usr/bin/tool,Ethernet 4,0,7,7\n"
            "2025-03-02,\" lead\nline\",/opt/naïve/zürich,Café Wi-Fi,3000000000,1,3000000001\n");

  Error e = WriteUsageCSV(PathToUtf8(tmp.path() / "missing" / "x.csv"), rows);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message.find("create "), std::string::npos) << e.message;
}

}  // namespace
}  // namespace lc::gui
