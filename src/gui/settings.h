#pragma once
// The window's settings: "ui.json" in the configuration folder. The window reads them once when it
// starts and writes them whole when something changes; the two switches that matter before the
// window exists (start routing, install updates) are read afresh from the file each time.

#include <map>
#include <string>

#include "base/error.h"

namespace lc::gui {

struct Settings {
  std::string Theme;                        // "theme": the chosen theme's name
  std::map<std::string, std::string> Seen;  // "seen": lower-cased program name to its executable's path
  bool StartRouting = false;                // "start_routing": switch routing on when the program starts
  bool NoAutoUpdate = false;                // "no_auto_update": do not install updates automatically
  std::string path;                         // where the file lives; not stored; empty: never saved

  // Writes the file (two-space indents, only the keys that are set), creating its folder; nothing
  // without a path.
  [[nodiscard]] Error Save() const;
  // Remembers where a program's executable was last seen; true when that changed what is kept
  // (the caller saves). An empty path changes nothing.
  bool NoteSeen(std::string_view name, std::string_view exePath);
};

// "ui.json" in the configuration folder.
[[nodiscard]] std::string SettingsPath();

// Reads the settings at path, remembering the path. A missing or unreadable file gives the
// defaults. A damaged one (not JSON, not an object, a known key of the wrong type) gives the
// defaults too and is set aside as "ui.json.bad" (or ".bad.1", ...) so that the next save does not
// replace it; a warning says so on the log.
[[nodiscard]] Settings LoadSettings(const std::string& path);

// "start_routing" of the file at path, read now; false when it cannot be read.
[[nodiscard]] bool StartRoutingSetting(const std::string& path);
// Not "no_auto_update" of the file at path, read now; true when it cannot be read.
[[nodiscard]] bool AutoUpdateSetting(const std::string& path);

}  // namespace lc::gui
