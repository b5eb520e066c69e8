#pragma once
// The window's file choosers and shortcut reader. Windows: the common open and save dialogs and
// the shell's link interfaces. Linux: no chooser yet (the program is typed; an export goes to the
// Downloads folder) and no shortcuts.

#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::gui {

// Whether PickProgram and SaveFile show dialogs on this system.
[[nodiscard]] bool HasFileDialogs();

// Lets the user choose a program or shortcut; empty when cancelled.
[[nodiscard]] Result<std::string> PickProgram();

// Lets the user choose where to save a file, starting from the proposed name; empty when
// cancelled. Where there is no save dialog, the proposed name in the Downloads folder (a free
// name: "name (2).csv" when it is taken).
[[nodiscard]] Result<std::string> SaveFile(std::string_view proposed, std::string_view title);

}  // namespace lc::gui
