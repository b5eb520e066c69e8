#pragma once
// The usage page: every program that used the network in a chosen period, with the period's
// totals, and the export of the period's rows to a CSV file. The figures come from usage.json, read
// by the window and kept for 3 s (in demo mode from made-up history).

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "uikit/ui.h"
#include "usage/history.h"

namespace lc::gui {

struct UiState;

struct Period {
  std::string_view key, label;
};
inline constexpr std::array<Period, 5> Periods{{
    {"today", "Today"},
    {"7d", "7 days"},
    {"30d", "30 days"},
    {"month", "This month"},
    {"all", "All"},
}};

// A period's first and last local day, YYYY-MM-DD; an unknown key counts as "today".
struct DayRange {
  std::string first, last;
  bool operator==(const DayRange&) const = default;
};
[[nodiscard]] DayRange PeriodRange(std::string_view key, Time now);

// Writes the rows as CSV: a byte-order mark, the header line, one line per row, fields quoted
// where they need it, lines ended by a line feed.
[[nodiscard]] Error WriteUsageCSV(const std::string& path, std::span<const usage::Row> rows);

// What an export ended with: the path written (empty when the dialog was cancelled), the rows,
// or why it failed.
struct ExportResult {
  std::string path;
  size_t rows = 0;
  std::string err;
};
// The result handed from the export's task to the window thread; holds one at most.
struct ExportBox {
  std::mutex mu;
  std::optional<ExportResult> result;  // guarded by mu
};

// A read of usage.json handed from its task to the window's thread.
struct HistoryBox {
  std::mutex mu;
  std::shared_ptr<const usage::History> read;  // guarded by mu; taken by the next frame
  bool reading = false;                        // guarded by mu: a read is under way
};

// The usage page's state; lives as long as the window.
struct UsageUI {
  std::string period = "today";
  uikit::ScrollState list;
  std::shared_ptr<const usage::History> hist;  // last read from usage.json
  std::optional<double> at;                    // when the last read began (the frame clock)
  std::shared_ptr<HistoryBox> arrived = std::make_shared<HistoryBox>();
  std::jthread reader;                         // reads usage.json off the window's thread
  std::shared_ptr<const usage::History> demo;  // demo mode's, made once
  bool saving = false;
  std::shared_ptr<ExportBox> done = std::make_shared<ExportBox>();
  std::jthread task;
};

// Draws the page into r and handles its clicks.
void DrawUsage(uikit::Ui& ui, UiState& u, const uikit::Rect& r);
// Takes an export's result, if one arrived, and says how it went.
void ExportDone(uikit::Ui& ui, UiState& u);

}  // namespace lc::gui
