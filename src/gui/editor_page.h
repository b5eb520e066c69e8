#pragma once
// The rule editor's panel: the header with the program's tile and the close button, the form's
// items in a scrolling list, and the footer with the error, "Remove app" and "Save". Clicks are
// handled as the panel draws; the program picker runs on a task of its own.

#include "gui/ui.h"
#include "gui/view.h"

namespace lc::gui {

// Opens the editor for the row with this key (empty: a new rule); closes the settings.
void OpenEditorPanel(UiState& u, const View& v, std::string key);

// Draws the open editor into r; live: it takes input (false while the panel slides out). Sets
// close when its close button was clicked.
void DrawEditor(uikit::Ui& ui, UiState& u, const View& v, const uikit::Rect& r, bool live, bool& close);

// Starts the program picker on its own task unless one runs.
void Browse(UiState& u);
// Takes the picker's result, if one arrived, into an add-editor that is still open.
void PickedProgram(UiState& u);

}  // namespace lc::gui
