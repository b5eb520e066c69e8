#pragma once
// The window's user interface state and its frame: everything the pages lay out each frame from.
// Each frame draws from the view model's newest view: the header, the main page (or the usage
// page's place), the side panel while it is open or sliding out, and the toast line. Clicks become
// model calls, panel openings and toasts.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "gui/editor.h"
#include "gui/icons.h"
#include "gui/model.h"
#include "gui/settings.h"
#include "gui/settings_page.h"
#include "gui/usage_page.h"
#include "uikit/ui.h"

namespace lc::telemetry {
class State;
}
namespace lc::update {
class Updater;
}

namespace lc::gui {

// What the side panel holds.
enum class Panel { None, Editor, Settings };

// The result of a routing switch, handed from its task to the window thread; holds one at most.
struct SwitchResult {
  std::mutex mu;
  std::optional<Error> done;  // guarded by mu
};

// What the program picker chose (path empty: cancelled) or why it failed.
struct PickResult {
  std::string path;
  std::string err;
};
// The picker's result, handed from its task to the window thread; holds one at most.
struct PickBox {
  std::mutex mu;
  std::optional<PickResult> result;  // guarded by mu
};

// The user interface state of one App; the window's thread owns it.
struct UiState {
  Model* m = nullptr;       // the view model; the frame draws its newest view
  Settings* set = nullptr;  // the window's settings
  bool demo = false;        // made-up traffic
  std::string select;  // the panel to open at launch ("+", "settings", "usage", "usage:<period>" or a program's name)
  int scroll = 0;      // items to scroll the routing panel down at launch
  std::shared_ptr<telemetry::State> telemetry;
  update::Updater* update = nullptr;
  std::string version;
  uintptr_t hwnd = 0;  // the native window's handle, 0 while there is none

  // Asks the window for a frame from another thread (the routing switch's task); may be empty.
  std::function<void()> invalidate;
  // The system's reduce-animations setting, read at most every 5 s; empty: animations stay on.
  std::function<bool()> reduceMotion;
  std::optional<double> reducedAt;
  bool reduced = false;

  // The program icons; made on the first frame when not given.
  std::unique_ptr<IconCache> icons;

  // The logo, rendered again only when its pixel size changes.
  uikit::Image logo;
  int logoPx = 0;

  // The routing switch: the text shown while one runs (empty when idle), its task and its result.
  std::string busy;
  std::shared_ptr<SwitchResult> routingDone = std::make_shared<SwitchResult>();
  std::jthread switcher;

  // The toast line.
  std::string toast;
  bool toastBad = false;
  double toastUntil = 0;

  // The side panel: what is open and for which row (empty: a new rule), and what was open while it
  // slides out.
  Panel panel = Panel::None;
  std::string sel;
  Panel outPanel = Panel::None;
  std::string outSel;
  std::optional<std::string> panelSel;  // the content (kind and sel) the panel last showed
  std::unique_ptr<Editor> editor;       // the rule editor last opened; drawn while it slides out too

  // The program picker: whether one runs, its result and its task.
  bool picking = false;
  std::shared_ptr<PickBox> picked = std::make_shared<PickBox>();
  std::jthread picker;

  std::unique_ptr<SettingsPanel> settings;  // the settings panel last opened
  // The update check started from the panel: whether it runs, its end signal and its task; the
  // "Update now" task.
  bool updChecking = false;
  std::shared_ptr<std::atomic<bool>> updDone = std::make_shared<std::atomic<bool>>(false);
  std::jthread updTask;
  bool updApplying = false;
  std::jthread applyTask;

  UsageUI usage;  // the usage page

  bool waiting = false;               // this frame's view waits for routing's first record
  bool pageUsage = false;             // the usage page is shown instead of the main page
  std::optional<bool> lastPageUsage;  // the page of the last frame
  uikit::ScrollState appsScroll;      // the applications list

  std::shared_ptr<const View> seenFor;  // the view whose running programs were last remembered
};

// Lays out and draws one frame of the window.
void Layout(uikit::Ui& ui, UiState& u);

// Shows a toast for 5 s; a failure shows in the error colour.
void Say(uikit::Ui& ui, UiState& u, std::string_view text, bool bad);
// Starts switching routing to the opposite of the view's state on a task of its own; nothing while
// a switch runs or without a controller.
void ServiceClicked(UiState& u, const View& v);
// Sets or clears the default adapter for a click on that adapter's default chip, and says so.
void ToggleDefault(uikit::Ui& ui, UiState& u, const View& v, std::string_view name);
// The default adapter a click on name's default chip asks for: empty when name is the explicit
// default (it clears it), else name.
[[nodiscard]] std::string NewDefault(const View& v, std::string_view name);

}  // namespace lc::gui
