#pragma once
// The settings panel: start with the system, routing at start, the statistics choice, the speed
// limit of each adapter for all programs together, the version and the update check; and the update
// notice strip under the header. The decisions behind them are exposed for tests.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/editor.h"
#include "gui/view.h"
#include "uikit/ui.h"
#include "update/update.h"

namespace lc::gui {

struct UiState;

// One open settings panel; replaced on every opening.
struct SettingsPanel {
  bool autostart = false;    // "Start with Windows"
  bool autostartOn = false;  // whether autostart is on, as last known
  bool startRouting = false;
  bool stats = false;
  bool autoUpd = true;
  std::map<std::string, CapFields> adLimits;  // per adapter, never dropped while the panel is open
  std::vector<std::string> adNames;           // in the order first seen
  std::string adErr;
  uikit::ScrollState list;
  float contentH = 0;
};

// Adds a prefilled pair for each adapter of the view that has none yet.
void AdapterLimitPairs(SettingsPanel& s, const View& v);
// Reads every pair and writes them all through set (a pair of zeros removes that adapter's limit);
// nothing is written when one is invalid. Returns the toast to show, or empty with adErr set.
[[nodiscard]] std::string ApplyAdapterLimits(SettingsPanel& s, bool demo,
                                             const std::function<Error(const policy::SpeedTable&)>& set);
// One line about the update checker's state.
[[nodiscard]] std::string UpdateStatus(const update::Info& info);

// Opens the panel with the stored choices; closes the editor.
void OpenSettingsPanel(UiState& u);
// Draws the open panel into r and handles its clicks while live; sets close on the close button.
void DrawSettings(uikit::Ui& ui, UiState& u, const View& v, const uikit::Rect& r, bool live, bool& close);
// The update notice strip at the top of r when there is one; returns the height it took.
float DrawNotices(uikit::Ui& ui, UiState& u, const uikit::Rect& r);

}  // namespace lc::gui
