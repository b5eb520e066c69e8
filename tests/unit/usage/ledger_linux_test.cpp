#include "usage/ledger.h"

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace lc::usage {
namespace {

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

}  // namespace
}  // namespace lc::usage
