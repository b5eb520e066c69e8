#pragma once
// The main page and the frame around every page: the header with the routing switch, the live
// totals and the page buttons; the row of adapter cards; the applications card; the side panel's
// place; and the toast line. The decisions that shape them are exposed for tests.

#include <optional>
#include <string>

#include "gui/palette.h"
#include "gui/ui.h"
#include "gui/view.h"

namespace lc::gui {

// The header shows the machine's curve only on a page wider than this (dp).
inline constexpr float HeaderCurveAbove = 900;
// The applications card shows the "LAST MINUTE" column and the rows' curves from this width (dp).
inline constexpr float AppCurvesFrom = 700;
[[nodiscard]] inline bool HeaderCurve(float pageWidth) { return pageWidth > HeaderCurveAbove; }
[[nodiscard]] inline bool AppCurves(float cardWidth) { return cardWidth >= AppCurvesFrom; }

// How many placeholder cards stand for the adapters: two while routing waits for its first record
// and no adapter is known, else none.
[[nodiscard]] int AdapterPlaceholders(const View& v);

// A chip's text and colour.
struct ChipLook {
  std::string text;
  Color color;
  bool operator==(const ChipLook&) const = default;
};
// The chip at the right of an adapter card's name: its kind, or its state.
[[nodiscard]] ChipLook AdapterChip(const AdapterRow& a, const Palette& p);
// The line under an adapter card's name: the address, the latency from 1 ms, the adapter's limit.
[[nodiscard]] std::string AdapterInfo(const View& v, const AdapterRow& a);

// "3 selected · 2 running" for the applications card's heading.
[[nodiscard]] std::string CountText(const View& v);
// What a program row says about its program after its rule: the adapters in use, "open, nothing
// routed yet", or "not running".
[[nodiscard]] std::string StatusText(const AppRow& r);
// A rule's speed cap, "Limit ↓ 20 ↑ 5 Mbit/s"; empty without one.
[[nodiscard]] std::string SpeedCapText(const policy::Rule& r);
// A rule's data cap as the row shows it: text, fraction used and colour.
struct CapLook {
  std::string text;
  double fraction = 0;
  Color color;
};
// None when the rule has no data cap.
[[nodiscard]] std::optional<CapLook> DataCap(const AppRow& r, const Palette& p);

// What the page's controls were asked to do this frame; handled after the page is drawn.
struct PageClicks {
  bool service = false, add = false, settings = false, usage = false, theme = false, close = false;
  std::optional<std::string> defaultChip;  // the adapter whose default chip was clicked
  std::optional<std::string> row;          // the key of the program row clicked
};

// Draws the page into the window's rectangle (dp) and notes its clicks.
void DrawPage(uikit::Ui& ui, UiState& u, const View& v, const uikit::Rect& window, PageClicks& clicks);
// Draws the toast over everything, and keeps frames or a wake-up coming while it shows.
void DrawToast(uikit::Ui& ui, UiState& u, const uikit::Rect& window);

}  // namespace lc::gui
