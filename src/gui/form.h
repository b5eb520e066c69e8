#pragma once
// The items the side panels are made of, laid out top to bottom in one column: headings, notes,
// tick boxes, radio choices with their descriptions, number fields, speed pairs and data lines.
// Each item takes its height from the cursor and moves it down.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gui/editor.h"
#include "uikit/ui.h"
#include "usage/days.h"

namespace lc::gui {

class Form {
 public:
  // A column of width w whose first item starts at (x, y); keys are prefixed with scope.
  Form(uikit::Ui& ui, std::string scope, float x, float y, float w)
      : ui_(ui), scope_(std::move(scope)), x_(x), y_(y), w_(w) {}

  [[nodiscard]] float Y() const { return y_; }
  [[nodiscard]] float X() const { return x_; }
  [[nodiscard]] float W() const { return w_; }
  void Space(float dp) { y_ += dp; }

  // Upper-case text, 20 dp above and 8 below.
  void Heading(std::string_view text);
  // Wrapping small text in the muted colour.
  void Note(std::string_view text);
  // Wrapping text of the given size and colour.
  void Text(std::string_view text, float size, uikit::Color color, bool medium = false);
  // A tick box row; true when toggled.
  bool Tick(std::string_view key, std::string_view label, bool& value);
  // A radio choice: its title and its description below; true when chosen this frame.
  bool Radio(std::string_view key, std::string_view title, std::string_view desc, bool on);
  // A number field of 110 dp with its hint and unit.
  void Number(std::string_view key, uikit::TextFieldState& st, std::string_view hint, std::string_view unit);
  // "↓" field "↑" field "Mbit/s".
  void SpeedPair(std::string_view key, CapFields& f);
  // Per adapter name: the name, then its speed pair.
  void AdapterPairs(const std::vector<std::string>& names, std::map<std::string, CapFields>& pairs);
  // A label in a 104 dp column and "↓ bytes    ↑ bytes".
  void DataLine(std::string_view label, const usage::Bytes& b);
  // A text field across the column; true when Enter was pressed in it.
  bool Field(std::string_view key, uikit::TextFieldState& st, std::string_view hint, std::string_view allowed = "",
             float right = 0);

 private:
  [[nodiscard]] std::string key(std::string_view k) const { return scope_ + ":" + std::string(k); }

  uikit::Ui& ui_;
  std::string scope_;
  float x_, y_, w_;
};

}  // namespace lc::gui
