#pragma once
// The notification-area facility: the icon in the taskbar's notification area (Windows) or on the
// desktop's panel (Linux, a StatusNotifierItem on the session bus), its tooltip, and its menu. The
// tray's logic drives it through Area; it reports clicks as events.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::tray {

// The menu's items that change or can be clicked, top to bottom; separators come after Status and
// after Toggle.
enum class Item { Status, Open, Toggle, Quit };

// What the user did to the icon or its menu.
enum class Click { Icon, Open, Toggle, Quit };

// The facility as the tray's logic sees it. Calls come from the tray's own thread, except Remove;
// the facility hands them to its own.
class Area {
 public:
  virtual ~Area() = default;
  // Takes the icon away at once, from any thread, as the process ends: on Windows an icon whose
  // process ended stays in the notification area until the pointer passes over it. (On Linux the
  // panel drops the item when its connection to the bus closes.)
  virtual void Remove() = 0;
  // The routing-on or routing-off icon.
  virtual void SetIcon(bool on) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  virtual void SetTitle(Item item, std::string_view title) = 0;
  virtual void SetEnabled(Item item, bool enabled) = 0;
};

// The menu as it starts: title, tooltip (may be empty) and whether the item can be clicked.
struct MenuEntry {
  Item item;
  std::string_view title;
  std::string_view tooltip;
  bool enabled;
};
inline constexpr MenuEntry Menu[] = {
    {Item::Status, "Lanecaster", "", false},
    {Item::Open, "Open Lanecaster", "Show the window", true},
    {Item::Toggle, "Start routing", "", true},
    {Item::Quit, "Quit Lanecaster", "Stop routing and close Lanecaster completely", true},
};

// Starts the system's notification-area facility: shows the icon with its menu, then calls
// ready with the facility on a thread of its own (after admitting the shell's messages, Windows)
// and keeps the calling thread for the facility's messages for the rest of the process. Clicks
// arrive through clicked, on the facility's thread. When the icon cannot be shown (no panel to
// show it on), unavailable is called once with the reason; the facility keeps trying to add it
// (a panel that starts later, a restarted taskbar). Returns only when the facility cannot start at
// all, with the reason.
[[nodiscard]] Error RunArea(std::function<void(Area&)> ready, std::function<void(Click)> clicked,
                            std::function<void(std::string_view reason)> unavailable);

}  // namespace lc::tray
