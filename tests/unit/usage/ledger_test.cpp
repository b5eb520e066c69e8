#include "usage/ledger.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "base/file.h"
#include "base/log.h"
#include "support/temp_dir.h"
#include "usage/history.h"

namespace lc::usage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Log lines for the length of a test.
class CapturedLog : public log::Writer {
 public:
  CapturedLog() { log::SetOutput(this); }
  ~CapturedLog() override { log::SetOutput(nullptr); }
  void Write(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

// A ledger in a temporary folder with a clock the test moves.
class LedgerTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir.path() / "usage.json"; }
  NowFunc clock() {
    return [this] { return now; };
  }
  std::shared_ptr<Ledger> open() {
    Opened o = Open(path(), clock());
    EXPECT_FALSE(o.error) << o.error.message;
    return o.ledger;
  }
  std::string fileText() const {
    auto text = ReadFile(path());
    return text ? *text : "<" + text.error().message + ">";
  }
  void write(std::string_view text) { ASSERT_FALSE(WriteFileAtomic(path(), text)); }

  test::TempDir dir;
  Time now = FromLocal(2025, 3, 15, 12, 0, 0);
};

TEST_F(LedgerTest, WritesTheFileFormatExactly) {
  auto ledger = open();
  ledger->AddApp("C:\\Apps\\Tool.exe", "Tool.exe", "Wi-Fi", 10, 5);
  ledger->AddApp("C:\\Apps\\Tool.exe", "Tool.exe", "Ethernet", 1, 0);
  ledger->AddApp("", "(unidentified)", "Wi-Fi", 0, 7);
  ledger->AddAdapter("Wi-Fi", 100, 50);
  now = FromLocal(2025, 3, 16, 12, 0, 0);
  ledger->AddAdapter("Ethernet", 3, 4);
  ASSERT_FALSE(ledger->Flush());
  EXPECT_EQ(
      fileText(),
      R"j({"version":1,"days":{"2025-03-15":{"apps":{"":{"exe":"","name":"(unidentified)","via":{"Wi-Fi":{"Down":0,"Up":7}}},)j"
      R"j("c:\\apps\\tool.exe":{"exe":"C:\\Apps\\Tool.exe","name":"Tool.exe","via":{"Ethernet":{"Down":1,"Up":0},)j"
      R"j("Wi-Fi":{"Down":10,"Up":5}}}},"adapters":{"Wi-Fi":{"Down":100,"Up":50}}},)j"
      R"j("2025-03-16":{"adapters":{"Ethernet":{"Down":3,"Up":4}}}}})j");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "usage.json.tmp"));
  EXPECT_FALSE(ledger->Dirty());

  // What was written reads back the same.
  Opened again = Open(path(), clock());
  ASSERT_FALSE(again.error) << again.error.message;
  EXPECT_EQ(again.ledger->Snapshot(), ledger->Snapshot());
}

TEST_F(LedgerTest, NothingToAddLeavesTheLedgerClean) {
  auto ledger = open();
  ledger->AddApp("a.exe", "a.exe", "Wi-Fi", 0, 0);
  ledger->AddApp("a.exe", "a.exe", "Wi-Fi", -5, 0);
  ledger->AddAdapter("Wi-Fi", 0, -1);
  EXPECT_FALSE(ledger->Dirty());
  EXPECT_TRUE(ledger->Snapshot().empty());
  ASSERT_FALSE(ledger->Flush());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(LedgerTest, ANegativeHalfCountsAsZero) {
  // A negative count would make the file unreadable at the next start.
  auto ledger = open();
  ledger->AddApp("a.exe", "a.exe", "Wi-Fi", 5, -3);
  ledger->AddAdapter("Wi-Fi", -2, 4);
  ASSERT_FALSE(ledger->Flush());
  Days days = open()->Snapshot();
  EXPECT_EQ(days["2025-03-15"].apps["a.exe"].via["Wi-Fi"], (Bytes{5, 0}));
  EXPECT_EQ(days["2025-03-15"].adapters["Wi-Fi"], (Bytes{0, 4}));
}

TEST_F(LedgerTest, CountsHoldAtTheTopOfTheRange) {
  // A hand-edited file with counts near the top: more traffic and the sums over days hold at the
  // top instead of wrapping to negative figures.
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  const std::string day =
      R"j({"apps":{"a.exe":{"exe":"a.exe","name":"a.exe","via":{"Wi-Fi":{"Down":9223372036854775800,)j"
      R"j("Up":0}}}},"adapters":{"Wi-Fi":{"Down":9223372036854775800,"Up":0}}})j";
  write(R"j({"days":{"2025-03-14":)j" + day + R"j(,"2025-03-15":)j" + day + "}}");
  auto ledger = open();
  ledger->AddApp("a.exe", "a.exe", "Wi-Fi", 100, 1);
  ledger->AddAdapter("Wi-Fi", 100, max);
  Days days = ledger->Snapshot();
  EXPECT_EQ(days["2025-03-15"].apps["a.exe"].via["Wi-Fi"], (Bytes{max, 1}));
  EXPECT_EQ(days["2025-03-15"].adapters["Wi-Fi"], (Bytes{max, max}));

  Report r = ledger->Report();
  ASSERT_EQ(r.Apps.size(), 1u);
  EXPECT_EQ(r.Apps[0].Month, (Bytes{max, 1}));
  EXPECT_EQ(r.Apps[0].Month.Total(), max);
  ASSERT_EQ(r.Adapters.size(), 1u);
  EXPECT_EQ(r.Adapters[0].Month, (Bytes{max, max}));

  History h(days);
  EXPECT_EQ(h.Apps("2025-03-14", "2025-03-15").at(0).Total, (Bytes{max, 1}));
  EXPECT_EQ(h.Rows("2025-03-15", "2025-03-15").at(0).Total(), max);

  // What is written reads back.
  ASSERT_FALSE(ledger->Flush());
  EXPECT_EQ(open()->Snapshot(), days);
}

TEST_F(LedgerTest, TrafficOnBothSidesOfMidnightLandsInTwoDays) {
  auto ledger = open();
  now = FromLocal(2025, 3, 31, 23, 59, 59);
  ledger->AddApp("a.exe", "a.exe", "Wi-Fi", 1, 2);
  now = FromLocal(2025, 4, 1, 0, 0, 1);
  ledger->AddApp("a.exe", "a.exe", "Wi-Fi", 3, 4);
  Days days = ledger->Snapshot();
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days["2025-03-31"].apps["a.exe"].via["Wi-Fi"], (Bytes{1, 2}));
  EXPECT_EQ(days["2025-04-01"].apps["a.exe"].via["Wi-Fi"], (Bytes{3, 4}));

  // The first moment of a month: the month restarts from that day alone.
  Report r = ledger->Report();
  EXPECT_EQ(r.Day, "2025-04-01");
  ASSERT_EQ(r.Apps.size(), 1u);
  EXPECT_EQ(r.Apps[0].Month, (Bytes{3, 4}));
  EXPECT_EQ(r.Apps[0].Today, (Bytes{3, 4}));
}

TEST_F(LedgerTest, ProgramKeysIgnoreCaseAndKeepTheFirstForm) {
  auto ledger = open();
  ledger->AddApp("C:\\Apps\\Tool.exe", "Tool.exe", "Wi-Fi", 1, 0);
  ledger->AddApp("c:\\apps\\tool.exe", "tool.exe", "Wi-Fi", 2, 0);
  ledger->AddApp("C:\\APPS\\TOOL.EXE", "TOOL.EXE", "wi-fi", 4, 0);  // adapters are case-sensitive
  Days days = ledger->Snapshot();
  const DayRecord& day = days.at("2025-03-15");
  ASSERT_EQ(day.apps.size(), 1u);
  const AppRecord& rec = day.apps.at("c:\\apps\\tool.exe");
  EXPECT_EQ(rec.exe, "C:\\Apps\\Tool.exe");
  EXPECT_EQ(rec.name, "Tool.exe");
  EXPECT_EQ(rec.via, (ByAdapter{{"Wi-Fi", {3, 0}}, {"wi-fi", {4, 0}}}));
}

TEST_F(LedgerTest, PrunesOldDaysOnlyWhenAFlushHasNewData) {
  const std::string old = R"j({"version":1,"days":{"2023-12-31":{"adapters":{"Wi-Fi":{"Down":1,"Up":1}}},)j"
                          R"j("2024-01-25":{"adapters":{"Wi-Fi":{"Down":2,"Up":2}}},)j"
                          R"j("2024-01-26":{"adapters":{"Wi-Fi":{"Down":3,"Up":3}}}}})j";
  write(old);
  now = FromLocal(2025, 3, 1, 12, 0, 0);
  EXPECT_EQ(CutoffKey(now), "2024-01-26");
  auto ledger = open();
  ASSERT_FALSE(ledger->Flush());
  EXPECT_EQ(fileText(), old);  // nothing new, nothing written, nothing pruned
  EXPECT_EQ(ledger->Snapshot().size(), 3u);

  ledger->AddAdapter("Wi-Fi", 1, 0);
  ASSERT_FALSE(ledger->Flush());
  EXPECT_EQ(fileText(), R"j({"version":1,"days":{"2024-01-26":{"adapters":{"Wi-Fi":{"Down":3,"Up":3}}},)j"
                        R"j("2025-03-01":{"adapters":{"Wi-Fi":{"Down":1,"Up":0}}}}})j");
}

TEST_F(LedgerTest, CutoffCountsCalendarDays) {
  struct Case {
    int y, m, d;
    std::string_view want;
  };
  const Case cases[] = {{2025, 3, 1, "2024-01-26"}, {2024, 3, 1, "2023-01-26"}, {2025, 1, 1, "2023-11-28"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CutoffKey(FromLocal(c.y, c.m, c.d, 0, 0, 1)), c.want);
    EXPECT_EQ(CutoffKey(FromLocal(c.y, c.m, c.d, 23, 59, 59)), c.want);
  }
}

TEST_F(LedgerTest, MissingFileIsEmptyAndCreatedByTheFirstFlushWithTraffic) {
  std::filesystem::path nested = dir.path() / "conf" / "lanecaster" / "usage.json";
  Opened o = Open(nested, clock());
  EXPECT_FALSE(o.error);
  ASSERT_TRUE(o.ledger);
  ASSERT_FALSE(o.ledger->Flush());
  EXPECT_FALSE(std::filesystem::exists(nested));
  o.ledger->AddAdapter("Wi-Fi", 1, 1);
  ASSERT_FALSE(o.ledger->Flush());
  EXPECT_TRUE(std::filesystem::exists(nested));
}

TEST_F(LedgerTest, BadFilesAreSetAsideWithTheWarning) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view cause;
  };
  const Case cases[] = {
      {"not JSON",
       "{\"version\":1,\"days\":", "usage.json: line 1, column 21: the text ends before the JSON value is complete"},
      {"not an object", "[1,2]", "usage.json: the file must hold one JSON object, not a list"},
      {"days not an object", R"j({"days":5})j", "usage.json: \"days\" must be an object, not a number"},
      {"fractional count", R"j({"days":{"2025-01-01":{"adapters":{"A":{"Down":1.5,"Up":0}}}}})j",
       "\"Down\" must be a whole count of bytes below 2^63"},
      {"count too large", R"j({"days":{"2025-01-01":{"adapters":{"A":{"Down":9223372036854775808}}}}})j",
       "must be a whole count of bytes below 2^63"},
      {"exe not a string", R"j({"days":{"2025-01-01":{"apps":{"a":{"exe":5}}}}})j",
       "usage.json: day \"2025-01-01\", program \"a\", \"exe\" must be text, not a number"},
      {"nested too deep", std::string(100, '[') + std::string(100, ']'),
       "usage.json: line 1, column 65: nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    Opened o = Open(path(), clock());
    ASSERT_TRUE(o.ledger);
    EXPECT_THAT(o.error.message, StartsWith("usage history could not be read and was set aside as usage.json.bad: "));
    EXPECT_THAT(o.error.message, HasSubstr(c.cause));
    EXPECT_FALSE(std::filesystem::exists(path()));
    auto bad = ReadFile(dir.path() / "usage.json.bad");
    ASSERT_TRUE(bad);
    EXPECT_EQ(*bad, c.text);
    std::filesystem::remove(dir.path() / "usage.json.bad");
    EXPECT_TRUE(o.ledger->Snapshot().empty());

    // The ledger is usable and the next flush writes a fresh file.
    o.ledger->AddAdapter("Wi-Fi", 1, 2);
    ASSERT_FALSE(o.ledger->Flush());
    Opened again = Open(path(), clock());
    EXPECT_FALSE(again.error) << again.error.message;
    EXPECT_EQ(again.ledger->Snapshot().at("2025-03-15").adapters.at("Wi-Fi"), (Bytes{1, 2}));
  }
}

TEST_F(LedgerTest, AnOversizedFileIsRefusedUnread) {
  // Sparse, so the test writes nothing like that much.
  { std::ofstream create(path()); }
  std::filesystem::resize_file(path(), MaxFileBytes + 1);
  EXPECT_TRUE(ReadHistory(path()).days().empty());
  Opened o = Open(path(), clock());
  EXPECT_THAT(o.error.message, StartsWith("usage history could not be read and was set aside as usage.json.bad: "));
  EXPECT_THAT(o.error.message, HasSubstr(": the file is larger than 64 MiB"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "usage.json.bad"), MaxFileBytes + 1);
}

TEST_F(LedgerTest, EarlierBadFilesAreKept) {
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "usage.json.bad", "first"));
  for (std::string_view name : {"usage.json.bad.1", "usage.json.bad.2"}) {
    SCOPED_TRACE(name);
    write(name);  // damaged: not JSON
    Opened o = Open(path(), clock());
    EXPECT_THAT(o.error.message,
                StartsWith("usage history could not be read and was set aside as " + std::string(name) + ": "));
    EXPECT_EQ(ReadFile(dir.path() / name).value_or(""), name);
  }
  EXPECT_EQ(ReadFile(dir.path() / "usage.json.bad").value_or(""), "first");
}

TEST_F(LedgerTest, AFileThatCannotBeReadIsNeverOverwritten) {
  // A folder in the file's place cannot be read, like a file another program holds or one without
  // the permission to read it. The ledger leaves it where it is, starts empty, and reads it again
  // before each write until it can; only what it then finds decides.
  const std::string earlier =
      R"j({"days":{"2025-03-14":{"adapters":{"LTE":{"Down":7,"Up":7}}},"2025-03-15":{"apps":{"a.exe":{"exe":"A.EXE",)j"
      R"j("name":"A.EXE","via":{"Wi-Fi":{"Down":10,"Up":0}}}},"adapters":{"Wi-Fi":{"Down":10,"Up":20}}}}})j";
  struct Case {
    const char* name;
    std::optional<std::string> later;  // what the path holds once it can be read; nullopt: nothing
    std::string want;                  // the file written then
    std::string bad;                   // the file set aside then, if any
  };
  const Case cases[] = {
      {"a history: merged with what came meanwhile", earlier,
       R"j({"version":1,"days":{"2025-03-14":{"adapters":{"LTE":{"Down":7,"Up":7}}},"2025-03-15":{"apps":{"a.exe":)j"
       R"j({"exe":"A.EXE","name":"A.EXE","via":{"Wi-Fi":{"Down":15,"Up":0}}}},"adapters":{"Wi-Fi":{"Down":11,"Up":22}}}}})j",
       ""},
      {"damage: set aside", "garbage",
       R"j({"version":1,"days":{"2025-03-15":{"apps":{"a.exe":{"exe":"a.exe","name":"a.exe","via":{"Wi-Fi":)j"
       R"j({"Down":5,"Up":0}}}},"adapters":{"Wi-Fi":{"Down":1,"Up":2}}}}})j",
       "garbage"},
      {"gone", std::nullopt,
       R"j({"version":1,"days":{"2025-03-15":{"apps":{"a.exe":{"exe":"a.exe","name":"a.exe","via":{"Wi-Fi":)j"
       R"j({"Down":5,"Up":0}}}},"adapters":{"Wi-Fi":{"Down":1,"Up":2}}}}})j",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(path() / "inside");
    Opened o = Open(path(), clock());
    EXPECT_THAT(o.error.message, StartsWith("usage history could not be read and is left as it is; it is read again "
                                            "before the next save: "));
    EXPECT_TRUE(o.ledger->Snapshot().empty());
    o.ledger->AddAdapter("Wi-Fi", 1, 2);
    o.ledger->AddApp("a.exe", "a.exe", "Wi-Fi", 5, 0);
    for (int i = 0; i < 2; i++) {
      Error e = o.ledger->Flush();
      EXPECT_THAT(e.message, HasSubstr("could not be read, so it is not overwritten"));
    }
    EXPECT_TRUE(o.ledger->Dirty());
    EXPECT_TRUE(std::filesystem::is_directory(path() / "inside"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "usage.json.bad"));

    std::filesystem::remove_all(path());
    if (c.later) write(*c.later);
    CapturedLog log;
    ASSERT_FALSE(o.ledger->Flush());
    EXPECT_FALSE(o.ledger->Dirty());
    EXPECT_EQ(fileText(), c.want);
    EXPECT_EQ(ReadFile(dir.path() / "usage.json.bad").value_or(""), c.bad);
    if (c.bad.empty()) {
      EXPECT_TRUE(log.lines.empty());
    } else {
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_THAT(log.lines[0], StartsWith("warning: usage history could not be read and was set aside as "
                                           "usage.json.bad: usage.json: line "));
    }
    std::filesystem::remove(dir.path() / "usage.json.bad");
    std::filesystem::remove(path());
  }
}

TEST_F(LedgerTest, ReadsWhatOthersMayHaveWritten) {
  // Unknown members are ignored, any version is accepted, null stands for empty, member names of
  // records match ignoring case.
  write(R"j({"version":"x","extra":[1],"days":{"2025-03-14":null,"2025-03-15":{"apps":{"a.exe":{"EXE":"A.exe",)j"
        R"j("name":null,"via":{"Wi-Fi":{"down":5,"UP":6},"LTE":null}}},"adapters":null}}})j");
  auto ledger = open();
  Days days = ledger->Snapshot();
  ASSERT_EQ(days.size(), 2u);
  const AppRecord& rec = days.at("2025-03-15").apps.at("a.exe");
  EXPECT_EQ(rec.exe, "A.exe");
  EXPECT_EQ(rec.name, "");
  EXPECT_EQ(rec.via, (ByAdapter{{"LTE", {0, 0}}, {"Wi-Fi", {5, 6}}}));

  for (const char* empty : {R"j({"version":1,"days":null})j", R"j({"version":1})j", "null"}) {
    SCOPED_TRACE(empty);
    write(empty);
    EXPECT_TRUE(open()->Snapshot().empty());
  }
}

TEST_F(LedgerTest, AFailedWriteKeepsTheDataForTheNextFlush) {
  // A file where the folder should be makes the write fail.
  std::filesystem::path blocked = dir.path() / "conf" / "usage.json";
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "conf", "x"));
  Opened o = Open(blocked, clock());
  o.ledger->AddAdapter("Wi-Fi", 1, 2);
  EXPECT_TRUE(o.ledger->Flush());
  EXPECT_TRUE(o.ledger->Dirty());

  std::filesystem::remove(dir.path() / "conf");
  ASSERT_FALSE(o.ledger->Flush());
  EXPECT_FALSE(o.ledger->Dirty());
  EXPECT_EQ(ReadReport(blocked, clock()).Adapters.at(0).Today, (Bytes{1, 2}));
}

TEST_F(LedgerTest, ReportCoversTodayAndThisMonth) {
  auto ledger = open();
  now = FromLocal(2025, 2, 28, 12, 0, 0);  // last month: never in the report
  ledger->AddApp("old.exe", "old.exe", "Wi-Fi", 1000, 1000);
  ledger->AddAdapter("Wi-Fi", 1000, 1000);
  now = FromLocal(2025, 3, 1, 9, 0, 0);
  ledger->AddApp("C:\\Big.exe", "Big.exe", "Wi-Fi", 500, 0);
  ledger->AddApp("small.exe", "small.exe", "Wi-Fi", 10, 0);
  ledger->AddAdapter("eth0", 7, 0);
  now = FromLocal(2025, 3, 15, 9, 0, 0);
  ledger->AddApp("small.exe", "small.exe", "Wi-Fi", 20, 1);
  ledger->AddApp("small.exe", "small.exe", "LTE", 2, 0);
  ledger->AddApp("c:\\big.exe", "big.exe", "LTE", 0, 1);
  ledger->AddAdapter("Wi-Fi", 40, 2);
  ledger->AddAdapter("LTE", 3, 3);

  Report r = ledger->Report();
  EXPECT_EQ(r.Day, "2025-03-15");
  ASSERT_EQ(r.Apps.size(), 2u);
  EXPECT_EQ(r.Apps[0].Exe, "C:\\Big.exe");  // largest month first; the earliest form
  EXPECT_EQ(r.Apps[0].Name, "Big.exe");
  EXPECT_EQ(r.Apps[0].Month, (Bytes{500, 1}));
  EXPECT_EQ(r.Apps[0].Today, (Bytes{0, 1}));
  EXPECT_EQ(r.Apps[0].TodayVia, (ByAdapter{{"LTE", {0, 1}}}));
  EXPECT_EQ(r.Apps[1].Exe, "small.exe");
  EXPECT_EQ(r.Apps[1].Month, (Bytes{32, 1}));
  EXPECT_EQ(r.Apps[1].Today, (Bytes{22, 1}));
  EXPECT_EQ(r.Apps[1].TodayVia, (ByAdapter{{"LTE", {2, 0}}, {"Wi-Fi", {20, 1}}}));
  ASSERT_EQ(r.Adapters.size(), 3u);  // byte order: upper case before lower case
  EXPECT_EQ(r.Adapters[0].Name, "LTE");
  EXPECT_EQ(r.Adapters[1].Name, "Wi-Fi");
  EXPECT_EQ(r.Adapters[1].Month, (Bytes{40, 2}));
  EXPECT_EQ(r.Adapters[2].Name, "eth0");
  EXPECT_EQ(r.Adapters[2].Today, (Bytes{}));
  EXPECT_EQ(r.Adapters[2].Month, (Bytes{7, 0}));

  // A program with traffic this month but not today has no TodayVia.
  now = FromLocal(2025, 3, 16, 9, 0, 0);
  r = ledger->Report();
  for (const AppUsage& a : r.Apps) {
    EXPECT_TRUE(a.TodayVia.empty()) << a.Exe;
    EXPECT_EQ(a.Today, (Bytes{}));
  }

  // Another process reads the same from the file; a file it cannot read is left where it is.
  ASSERT_FALSE(ledger->Flush());
  Report fromFile = ReadReport(path(), clock());
  EXPECT_EQ(fromFile.Apps.size(), 2u);
  EXPECT_EQ(fromFile.Adapters.size(), 3u);
  write("garbage");
  Report empty = ReadReport(path(), clock());
  EXPECT_EQ(empty.Day, "2025-03-16");
  EXPECT_TRUE(empty.Apps.empty());
  EXPECT_TRUE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "usage.json.bad"));
}

TEST_F(LedgerTest, FlushEveryWritesInTheBackground) {
  auto ledger = open();
  ledger->AddAdapter("Wi-Fi", 1, 2);
  {
    // A period of zero starts nothing: the context has no work and returns at once.
    asio::io_context ctx;
    ledger->FlushEvery(ctx.get_executor(), Duration::zero());
    ctx.run();
    EXPECT_TRUE(ledger->Dirty());
  }
  asio::io_context ctx;
  ledger->FlushEvery(ctx.get_executor(), std::chrono::milliseconds(1));
  for (int i = 0; i < 5000 && ledger->Dirty(); i++) ctx.run_one_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ledger->Dirty());
  EXPECT_TRUE(std::filesystem::exists(path()));

  // The task ends once the ledger is gone.
  ledger.reset();
  ctx.run();
}

// A writer that holds each write until the test lets it go, and records what it wrote.
class HeldWriter {
 public:
  WriteFunc func() {
    return [this](const std::filesystem::path& path, std::string_view text) {
      std::unique_lock lock(mu_);
      inside_++;
      maxInside_ = std::max(maxInside_, inside_);
      calls_++;
      cv_.notify_all();
      // A ledger that made the test's own calls wait for this write would dead-lock here: the wait
      // gives up after a while, so such a ledger fails the test instead of hanging it.
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; })) timedOut_ = true;
      texts_.emplace_back(text);
      inside_--;
      lock.unlock();
      return WriteFileAtomic(path, text);
    };
  }
  // Waits until n writes have begun, or at most for a while when bounded; whether they have.
  bool awaitCalls(int n, std::optional<std::chrono::milliseconds> bound = std::nullopt) {
    std::unique_lock lock(mu_);
    auto begun = [&] { return calls_ >= n; };
    if (!bound) {
      cv_.wait(lock, begun);
      return true;
    }
    return cv_.wait_for(lock, *bound, begun);
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Once no write is in progress.
  bool timedOut() const { return timedOut_; }
  int maxInside() const { return maxInside_; }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_, as are the rest
  bool timedOut_ = false;
  int inside_ = 0;
  int maxInside_ = 0;
  int calls_ = 0;
  std::vector<std::string> texts_;
};

TEST_F(LedgerTest, AdditionsAndReportsDoNotWaitForAWrite) {
  HeldWriter writer;
  auto ledger = std::make_shared<Ledger>(path(), clock(), writer.func());
  ledger->AddAdapter("Wi-Fi", 1, 1);
  std::thread flusher([&] { EXPECT_FALSE(ledger->Flush()); });
  writer.awaitCalls(1);
  ledger->AddApp("a.exe", "a.exe", "Wi-Fi", 5, 0);
  ledger->AddAdapter("Wi-Fi", 2, 0);
  Report r = ledger->Report();
  writer.release();
  flusher.join();
  EXPECT_FALSE(writer.timedOut()) << "the additions waited for the write";
  ASSERT_EQ(r.Adapters.size(), 1u);
  EXPECT_EQ(r.Adapters[0].Today, (Bytes{3, 1}));

  // The write took the table as it was when the flush began; what came during it leaves the
  // ledger dirty, and the next flush writes it.
  EXPECT_TRUE(ledger->Dirty());
  EXPECT_EQ(ReadReport(path(), clock()).Adapters.at(0).Today, (Bytes{1, 1}));
  ASSERT_FALSE(ledger->Flush());
  EXPECT_FALSE(ledger->Dirty());
  Report saved = ReadReport(path(), clock());
  EXPECT_EQ(saved.Adapters.at(0).Today, (Bytes{3, 1}));
  EXPECT_EQ(saved.Apps.size(), 1u);
}

TEST_F(LedgerTest, FlushesWriteOneAtATimeInOrder) {
  HeldWriter writer;
  auto ledger = std::make_shared<Ledger>(path(), clock(), writer.func());
  ledger->AddAdapter("Wi-Fi", 1, 0);
  std::thread first([&] { EXPECT_FALSE(ledger->Flush()); });
  writer.awaitCalls(1);
  ledger->AddAdapter("Wi-Fi", 1, 0);
  std::thread second([&] { EXPECT_FALSE(ledger->Flush()); });
  // The second flush must wait for the first write. A ledger that let it through would do so
  // now; the bound only gives it the chance.
  EXPECT_FALSE(writer.awaitCalls(2, std::chrono::milliseconds(200)));
  writer.release();
  first.join();
  second.join();
  EXPECT_EQ(writer.maxInside(), 1);
  ASSERT_EQ(writer.texts().size(), 2u);
  EXPECT_EQ(fileText(), writer.texts()[1]);  // the newer text is the one that stays
  EXPECT_EQ(ReadReport(path(), clock()).Adapters.at(0).Today, (Bytes{2, 0}));
  EXPECT_FALSE(ledger->Dirty());
}

TEST_F(LedgerTest, FlushEverySaysOnceThatItCannotWrite) {
  CapturedLog log;
  int calls = 0;
  bool failing = true;
  auto ledger = std::make_shared<Ledger>(path(), clock(), [&](const std::filesystem::path& p, std::string_view text) {
    calls++;
    return failing ? MakeError("disk full") : WriteFileAtomic(p, text);
  });
  asio::io_context ctx;
  ledger->FlushEvery(ctx.get_executor(), std::chrono::milliseconds(1));
  auto runUntil = [&](auto done) {
    for (int i = 0; i < 5000 && !done(); i++) ctx.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done());
  };
  const std::string warning = "warning: usage history could not be saved: disk full\n";

  ledger->AddAdapter("Wi-Fi", 1, 1);
  runUntil([&] { return calls >= 4; });
  EXPECT_EQ(log.lines, (std::vector<std::string>{warning}));

  failing = false;
  runUntil([&] { return !ledger->Dirty(); });
  EXPECT_EQ(log.lines, (std::vector<std::string>{warning, "usage history is saved again\n"}));

  // A later failure is news again.
  failing = true;
  ledger->AddAdapter("Wi-Fi", 1, 1);
  runUntil([&, before = calls] { return calls >= before + 3; });
  EXPECT_EQ(log.lines, (std::vector<std::string>{warning, "usage history is saved again\n", warning}));
  ledger.reset();
  ctx.run();
}

TEST(LinkFeeder, AddsCounterGrowth) {
  test::TempDir dir;
  Time now = FromLocal(2025, 3, 15, 12, 0, 0);
  Ledger ledger(dir.path() / "usage.json", [&] { return now; });
  LinkFeeder feeder;
  auto today = [&](const std::string& name) {
    Days d = ledger.Snapshot();
    return d.contains("2025-03-15") && d["2025-03-15"].adapters.contains(name) ? d["2025-03-15"].adapters[name]
                                                                               : Bytes{-1, -1};
  };

  std::vector<LinkTotal> first = {{"Wi-Fi", 1000, 500}, {"LTE", 10, 10}};
  feeder.Feed(first, ledger);  // first sight only records
  EXPECT_FALSE(ledger.Dirty());

  std::vector<LinkTotal> second = {{"Wi-Fi", 1300, 600}, {"LTE", 10, 10}};
  feeder.Feed(second, ledger);
  EXPECT_EQ(today("Wi-Fi"), (Bytes{300, 100}));
  EXPECT_EQ(today("LTE"), (Bytes{-1, -1}));  // no growth, nothing added

  std::vector<LinkTotal> reset = {{"Wi-Fi", 50, 700}};  // received counter went back; LTE gone
  feeder.Feed(reset, ledger);
  EXPECT_EQ(today("Wi-Fi"), (Bytes{300, 100}));

  std::vector<LinkTotal> after = {{"Wi-Fi", 80, 710}, {"LTE", 15, 11}};
  feeder.Feed(after, ledger);
  EXPECT_EQ(today("Wi-Fi"), (Bytes{330, 110}));  // restarted from the reset values
  EXPECT_EQ(today("LTE"), (Bytes{5, 1}));        // its earlier reading was kept
}

}  // namespace
}  // namespace lc::usage
