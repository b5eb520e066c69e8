#pragma once
// The window's user interface state and its frame: everything the pages lay out each frame from.
// Each frame draws from the view model's newest view. For now the frame is the header strip (logo,
// title, routing state, the machine's last minute and its eased total rates) over an empty page;
// the pages fill the page area.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gui/model.h"
#include "gui/settings.h"
#include "uikit/ui.h"

namespace lc::telemetry {
class State;
}
namespace lc::update {
class Updater;
}

namespace lc::gui {

// The user interface state of one App; the window's thread owns it.
struct UiState {
  Model* m = nullptr;       // the view model; the frame draws its newest view
  Settings* set = nullptr;  // the window's settings
  bool demo = false;        // made-up traffic
  std::string select;       // the panel to open at launch
  int scroll = 0;           // items to scroll the routing panel down at launch
  std::shared_ptr<telemetry::State> telemetry;
  update::Updater* update = nullptr;
  std::string version;
  uintptr_t hwnd = 0;  // the native window's handle, 0 while there is none

  // The logo, rendered again only when its pixel size changes.
  uikit::Image logo;
  int logoPx = 0;
};

// Lays out and draws one frame of the window.
void Layout(uikit::Ui& ui, UiState& u);

}  // namespace lc::gui
