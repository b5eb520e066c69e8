#include "usage/ledger.h"

#include <limits.h>
#include <stdlib.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace lc::usage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets the process's time zone for one test and puts the old one back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LedgerTimeZone, DaysAndMonthsAreLocal) {
  // Fourteen hours east of UTC, so local dates and months run ahead of UTC's.
  ScopedTZ tz("LCT-14");
  test::TempDir dir;
  Time now = FromLocal(2025, 4, 1, 0, 30, 0);  // 2025-03-31 10:30 UTC
  Ledger ledger(dir.path() / "usage.json", [&] { return now; });
  ledger.AddApp("a.exe", "a.exe", "Wi-Fi", 5, 0);
  EXPECT_TRUE(ledger.Snapshot().contains("2025-04-01"));
  Report r = ledger.Report();
  EXPECT_EQ(r.Day, "2025-04-01");
  ASSERT_EQ(r.Apps.size(), 1u);
  EXPECT_EQ(r.Apps[0].Today, (Bytes{5, 0}));
  EXPECT_EQ(CutoffKey(now), "2024-02-26");
}

TEST(LedgerSetAside, ADamagedFileThatCannotBeMovedIsNeverOverwritten) {
  // The longest name a Linux file system takes leaves no room for ".bad": the move fails.
  test::TempDir dir;
  std::filesystem::path path = dir.path() / std::string(NAME_MAX, 'u');
  std::ofstream(path) << "garbage";
  Time now = FromLocal(2025, 3, 15, 12, 0, 0);
  Opened o = Open(path, [&] { return now; });
  EXPECT_THAT(o.error.message, StartsWith("usage history could not be read and was set aside as "));
  o.ledger->AddAdapter("Wi-Fi", 1, 2);
  Error e = o.ledger->Flush();
  EXPECT_THAT(e.message, HasSubstr("usage history: could not set aside the damaged file: rename "));
  EXPECT_THAT(e.message, HasSubstr("name too long"));
  EXPECT_TRUE(o.ledger->Dirty());
  EXPECT_EQ(ReadFile(path).value_or(""), "garbage");
}

}  // namespace
}  // namespace lc::usage
