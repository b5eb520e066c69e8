#include "gui/palette.h"

#include <gtest/gtest.h>

#include <vector>

namespace lc::gui {
namespace {

TEST(Palette, ThemesInOrderWithTheirColours) {
  auto themes = Themes();
  ASSERT_EQ(themes.size(), 2u);
  EXPECT_EQ(themes[0].name, "Dark");
  EXPECT_FALSE(themes[0].light);
  EXPECT_EQ(themes[0].bg, uikit::Rgb(0x121212));
  EXPECT_EQ(themes[0].onAccent, uikit::Rgb(0x07242A));
  EXPECT_EQ(themes[1].name, "Light");
  EXPECT_TRUE(themes[1].light);
  EXPECT_EQ(themes[1].bg, uikit::Rgb(0xF2F3F4));
  EXPECT_EQ(themes[1].accent, uikit::Rgb(0x0097A7));
  for (const Palette& p : themes) {
    for (Color c : {p.bg, p.card, p.raised, p.hover, p.line, p.text, p.text2, p.muted, p.down, p.up, p.good, p.warn,
                    p.bad, p.accent, p.onAccent}) {
      EXPECT_EQ(c.a, 255) << p.name;
    }
  }
}

TEST(Palette, TheThemeButtonStepsThroughTheThemes) {
  EXPECT_EQ(NextTheme("Dark").name, "Light");
  EXPECT_EQ(NextTheme("Light").name, "Dark");
  EXPECT_EQ(NextTheme("Solarized").name, "Dark");
  EXPECT_EQ(NextTheme("").name, "Dark");
  EXPECT_EQ(StartTheme("Light").name, "Light");
  EXPECT_EQ(StartTheme("light").name, "Dark");  // names are exact
}

TEST(Palette, SetThemeStylesTheTitleBarAndSavesOnlyAChange) {
  std::string stored = "Light";
  std::vector<std::string> saves;
  std::vector<TitleBarStyle> bars;
  ThemeHooks hooks;
  hooks.styleTitleBar = [&](const TitleBarStyle& s) { bars.push_back(s); };
  hooks.storedTheme = [&] { return stored; };
  hooks.storeTheme = [&](std::string_view name) {
    stored = name;
    saves.emplace_back(name);
  };
  uikit::Text text;
  uikit::MemoryClipboard clip;
  uikit::Ui ui(text, clip);

  SetTheme(*FindTheme("Light"), &ui, hooks);  // what the settings already hold: nothing to save
  EXPECT_TRUE(saves.empty());
  EXPECT_EQ(Pal().name, "Light");
  EXPECT_EQ(ui.Pal().bg, uikit::Rgb(0xF2F3F4));
  SetTheme(NextTheme(Pal().name), &ui, hooks);
  EXPECT_EQ(Pal().name, "Dark");
  EXPECT_EQ(ui.Pal().bg, uikit::Rgb(0x121212));
  EXPECT_EQ(saves, std::vector<std::string>{"Dark"});
  // Caption colours are 0x00BBGGRR; the dark flag follows the theme.
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0], (TitleBarStyle{false, 0xF4F3F2, 0x212121}));
  EXPECT_EQ(bars[1], (TitleBarStyle{true, 0x121212, 0xE8E8E8}));
  // Without a window or settings (at start) only the palette changes.
  SetTheme(*FindTheme("Light"), nullptr, {});
  EXPECT_EQ(Pal().name, "Light");
  SetTheme(*FindTheme("Dark"), nullptr, {});
}

TEST(Palette, DataCapColours) {
  for (const Palette& p : Themes()) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(CapColor(p, 0), p.text2);
    EXPECT_EQ(CapColor(p, 0.79), p.text2);
    EXPECT_EQ(CapColor(p, 0.8), p.warn);
    EXPECT_EQ(CapColor(p, 0.99), p.warn);
    EXPECT_EQ(CapColor(p, 1.0), p.bad);
    EXPECT_EQ(CapColor(p, 2.5), p.bad);
  }
}

}  // namespace
}  // namespace lc::gui
