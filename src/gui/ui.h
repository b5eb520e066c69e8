#pragma once
// The window's user interface state and its frame: everything the pages lay out each frame from.
// For now the frame is the header strip (logo, title, routing state, total rates) over an empty
// page; the pages fill the page area.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gui/controller.h"
#include "gui/settings.h"
#include "uikit/theme.h"
#include "uikit/ui.h"

namespace lc::telemetry {
class State;
}
namespace lc::update {
class Updater;
}

namespace lc::gui {

// The palette of that name ("Dark", "Light"); the first palette for an unknown or empty name.
[[nodiscard]] uikit::Palette PaletteNamed(std::string_view name);

// The user interface state of one App; the window's thread owns it.
struct UiState {
  uikit::Palette pal = uikit::DarkPalette();
  Settings* set = nullptr;    // the window's settings
  Controller* ctl = nullptr;  // switches routing
  bool demo = false;          // made-up traffic
  std::string select;         // the panel to open at launch
  int scroll = 0;             // items to scroll the routing panel down at launch
  std::shared_ptr<telemetry::State> telemetry;
  update::Updater* update = nullptr;
  std::string version;
  uintptr_t hwnd = 0;  // the native window's handle, 0 while there is none

  // The total download and upload rates now, bytes per second.
  std::function<std::pair<double, double>()> speeds;

  // The logo, rendered again only when its pixel size changes.
  uikit::Image logo;
  int logoPx = 0;
};

// Lays out and draws one frame of the window.
void Layout(uikit::Ui& ui, UiState& u);

}  // namespace lc::gui
