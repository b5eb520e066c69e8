#include "uikit/ui.h"

#include <gtest/gtest.h>

#include <functional>

namespace lc::uikit {
namespace {

InputEvent move(float x, float y) { return {InputEvent::Kind::PointerMove, {x, y}}; }
InputEvent down(float x, float y) { return {InputEvent::Kind::PointerDown, {x, y}}; }
InputEvent up(float x, float y) { return {InputEvent::Kind::PointerUp, {x, y}}; }
InputEvent key(Key k, bool shift = false, bool ctrl = false) {
  InputEvent e{InputEvent::Kind::Key};
  e.key = k, e.shift = shift, e.ctrl = ctrl;
  return e;
}
InputEvent typed(std::string s) {
  InputEvent e{InputEvent::Kind::Text};
  e.text = std::move(s);
  return e;
}

// Frames of a small window, each with the given input.
class UiTest : public testing::Test {
 protected:
  UiTest() : canvas(image, 1), ui(text, clipboard) {}

  void frame(std::vector<InputEvent> events, const std::function<void()>& body) {
    ui.BeginFrame(canvas, events, now);
    body();
    ui.EndFrame();
    now += 0.016;
  }

  Image image{200, 100};
  Canvas canvas;
  Text text;
  MemoryClipboard clipboard;
  Ui ui;
  double now = 1;
};

TEST_F(UiTest, AClickIsPressAndReleaseInTheSameArea) {
  const Rect a{10, 10, 40, 20}, b{60, 10, 40, 20};
  struct Case {
    std::string_view name;
    std::vector<std::vector<InputEvent>> frames;
    bool wantA, wantB;
  };
  const Case cases[] = {
      {"press and release in one frame", {{down(20, 20), up(21, 20)}}, true, false},
      {"press, then release a frame later", {{down(20, 20)}, {up(20, 20)}}, true, false},
      {"released outside", {{down(20, 20)}, {move(80, 20), up(80, 20)}}, false, false},
      {"pressed outside, released inside", {{down(5, 5)}, {up(20, 20)}}, false, false},
      {"pressed in A, released in B", {{down(20, 20)}, {up(70, 20)}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool clickedA = false, clickedB = false;
    for (const auto& events : c.frames) {
      frame(events, [&] {
        clickedA |= ui.ClickArea(MakeId("a"), a).clicked;
        clickedB |= ui.ClickArea(MakeId("b"), b).clicked;
      });
    }
    EXPECT_EQ(clickedA, c.wantA);
    EXPECT_EQ(clickedB, c.wantB);
  }
}

TEST_F(UiTest, HoverPressAndFocusMove) {
  const Rect a{10, 10, 40, 20}, b{60, 10, 40, 20};
  Interaction ia, ib;
  auto both = [&] {
    ia = ui.ClickArea(MakeId("a"), a);
    ib = ui.ClickArea(MakeId("b"), b);
  };
  frame({move(20, 20)}, both);
  EXPECT_TRUE(ia.hovered);
  EXPECT_FALSE(ib.hovered);
  frame({move(70, 20)}, both);
  EXPECT_FALSE(ia.hovered);
  EXPECT_TRUE(ib.hovered);
  // While A is held, B does not light up under the pointer.
  frame({move(20, 20), down(20, 20), move(70, 20)}, both);
  EXPECT_TRUE(ia.pressed);
  EXPECT_FALSE(ib.hovered);
  frame({up(70, 20)}, both);
  EXPECT_FALSE(ia.pressed);
  EXPECT_EQ(ui.Focused(), MakeId("a"));  // a press gives the focus
  // Tab moves it forwards in drawing order, Shift+Tab back, wrapping round.
  frame({key(Key::Tab)}, both);
  EXPECT_EQ(ui.Focused(), MakeId("b"));
  frame({key(Key::Tab)}, both);
  EXPECT_EQ(ui.Focused(), MakeId("a"));
  frame({key(Key::Tab, true)}, both);
  EXPECT_EQ(ui.Focused(), MakeId("b"));
  // Enter clicks the focused area only.
  frame({key(Key::Enter)}, both);
  EXPECT_FALSE(ia.clicked);
  EXPECT_TRUE(ib.clicked);
  // A press on nothing takes the focus away.
  frame({down(150, 80), up(150, 80)}, both);
  EXPECT_EQ(ui.Focused(), 0u);
}

TEST_F(UiTest, NumberFieldFiltersAndReportsEnter) {
  TextFieldState st;
  TextFieldResult res;
  const Rect r{10, 10, 150, 36};
  auto field = [&] { res = ui.TextField(MakeId("f"), r, st, "0123456789."); };
  frame({down(50, 20), up(50, 20)}, field);  // focus it
  ASSERT_EQ(ui.Focused(), MakeId("f"));
  frame({typed("1"), typed("a"), typed("2"), typed(".5 Mbit/s"), typed("\u00e9")}, field);
  EXPECT_EQ(st.text, "12.5");
  EXPECT_TRUE(res.changed);
  EXPECT_FALSE(res.entered);
  frame({key(Key::Enter)}, field);
  EXPECT_TRUE(res.entered);
  EXPECT_EQ(st.text, "12.5");
  // Paste goes through the same filter.
  clipboard.Set("1,000.25\n");
  frame({key(Key::End), key(Key::V, false, true)}, field);
  EXPECT_EQ(st.text, "12.51000.25");
}

TEST_F(UiTest, FieldSelectionEditingAndClipboard) {
  TextFieldState st{"Wi-Fi 2", 7, 7, 0};
  const Rect r{10, 10, 180, 36};
  auto field = [&] { ui.TextField(MakeId("f"), r, st); };
  frame({down(20, 20), up(20, 20)}, field);
  EXPECT_EQ(st.caret, 0u);  // a press at the text's start puts the caret there
  frame({key(Key::End), key(Key::Left, true), key(Key::Left, true)}, field);
  EXPECT_EQ(st.caret, 5u);
  EXPECT_EQ(st.anchor, 7u);
  frame({key(Key::C, false, true), typed("x")}, field);
  EXPECT_EQ(clipboard.Get(), " 2");
  EXPECT_EQ(st.text, "Wi-Fix");
  frame({key(Key::Backspace), key(Key::Home), key(Key::Delete)}, field);
  EXPECT_EQ(st.text, "i-Fi");
  frame({key(Key::A, false, true), key(Key::X, false, true)}, field);
  EXPECT_EQ(st.text, "");
  EXPECT_EQ(clipboard.Get(), "i-Fi");
  // Multi-byte characters move and erase whole.
  frame({typed("\u2193\u2191"), key(Key::Left), key(Key::Backspace)}, field);
  EXPECT_EQ(st.text, "\u2191");
  // Dragging across the text selects it.
  st = {"abcdef", 0, 0, 0};
  frame({down(11, 20), move(100, 20)}, field);
  frame({up(100, 20)}, field);
  EXPECT_EQ(std::min(st.caret, st.anchor), 0u);
  EXPECT_EQ(std::max(st.caret, st.anchor), 6u);
}

TEST_F(UiTest, TickBoxesRadiosAndScrolling) {
  bool on = false;
  int choice = 0;
  const std::string_view options[] = {"Automatic", "Wi-Fi", "Ethernet"};
  ScrollState scroll;
  auto body = [&] {
    ui.TickBox(MakeId("t"), {10, 10, 100, 24}, "Tick", on);
    ui.RadioGroup(MakeId("r"), {120, 10, 80, 72}, options, choice, 24);
  };
  frame({down(15, 20), up(15, 20)}, body);
  EXPECT_TRUE(on);
  frame({down(130, 60), up(130, 60)}, body);  // the third row
  EXPECT_EQ(choice, 2);
  frame({key(Key::Space)}, body);  // the focused radio option is the third; Space keeps it
  EXPECT_EQ(choice, 2);

  auto list = [&] {
    ui.BeginScroll(MakeId("list"), {0, 0, 100, 100}, scroll, 400);
    ui.EndScroll();
  };
  InputEvent wheel{InputEvent::Kind::Wheel, {50, 50}};
  wheel.wheel = -2;
  frame({move(50, 50), wheel}, list);
  EXPECT_FLOAT_EQ(scroll.offset, 96);
  wheel.wheel = -100;
  frame({wheel}, list);
  EXPECT_FLOAT_EQ(scroll.offset, 300);  // never past the end
  scroll.offset = 40;                   // set by the program
  frame({}, list);
  EXPECT_FLOAT_EQ(scroll.offset, 40);
  // Dragging the bar's thumb: from the top of the track to its bottom scrolls to the end.
  scroll.offset = 0;
  frame({down(96, 2)}, list);
  frame({move(96, 200)}, list);
  frame({up(96, 200)}, list);
  EXPECT_FLOAT_EQ(scroll.offset, 300);
}

TEST_F(UiTest, TabReachesRowsOfAListAndScrollsThemIntoView) {
  // A button, then a list of 10 rows of 20 dp in a 40 dp view, then another button.
  ScrollState list;
  Interaction last;
  auto body = [&] {
    (void)ui.ClickArea(MakeId("first"), {0, 0, 40, 20});
    ui.BeginScroll(MakeId("list"), {0, 30, 100, 40}, list, 200);
    for (int i = 0; i < 10; ++i) {
      Interaction in = ui.ClickArea(ChildId(MakeId("row"), uint64_t(i)), {0, 30 + 20 * float(i), 100, 20});
      if (i == 9) last = in;
    }
    ui.EndScroll();
    (void)ui.ClickArea(MakeId("after"), {0, 80, 40, 20});
  };
  frame({}, body);
  for (int i = 0; i < 11; ++i) frame({key(Key::Tab)}, body);  // the button, then rows 0 to 9
  EXPECT_EQ(ui.Focused(), ChildId(MakeId("row"), 9));
  frame({}, body);  // the row takes its place in view
  EXPECT_EQ(list.offset, 160);
  frame({key(Key::Space)}, body);
  EXPECT_TRUE(last.clicked);
  frame({key(Key::Tab)}, body);
  EXPECT_EQ(ui.Focused(), MakeId("after"));
  frame({key(Key::Tab)}, body);
  frame({key(Key::Tab)}, body);
  frame({}, body);
  EXPECT_EQ(ui.Focused(), ChildId(MakeId("row"), 0));
  EXPECT_EQ(list.offset, 0);
  // The pointer scrolling the list away does not pull it back to the focus.
  list.offset = 100;
  frame({}, body);
  EXPECT_EQ(list.offset, 100);
}

TEST_F(UiTest, TooltipAfterTheRestTime) {
  const Rect owner{10, 10, 40, 20};
  auto body = [&] {
    Interaction in = ui.ClickArea(MakeId("o"), owner, false);
    ui.Tooltip(MakeId("o"), in.hovered, "Tip", {owner.Right(), owner.Bottom()});
  };
  frame({move(20, 20)}, body);
  ASSERT_TRUE(ui.WakeTime().has_value());  // asks for a frame when the rest time ends
  EXPECT_NEAR(*ui.WakeTime(), now - 0.016 + 0.45, 1e-6);
  Image before = image;
  now += 0.5;
  frame({}, body);
  EXPECT_NE(image.pixels, before.pixels);  // drawn now
}

}  // namespace
}  // namespace lc::uikit
