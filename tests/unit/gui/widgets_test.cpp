#include "gui/widgets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "gui/format.h"
#include "gui/motion.h"
#include "gui/palette.h"
#include "uikit/png.h"

namespace lc::gui {
namespace {

using uikit::Color;
using uikit::Image;
using uikit::InputEvent;
using uikit::Point;
using uikit::Rect;
using uikit::Ui;
using uikit::Weight;

// A program icon drawn from code: a ringed disc.
IconPixels sampleIcon(int side) {
  IconPixels img{side, side, std::vector<uint8_t>(size_t(side) * size_t(side) * 4)};
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      float dx = float(x) + 0.5f - float(side) / 2, dy = float(y) + 0.5f - float(side) / 2;
      float d = std::sqrt(dx * dx + dy * dy) / (float(side) / 2);
      uint8_t* p = &img.rgba[(size_t(y) * size_t(side) + size_t(x)) * 4];
      p[0] = uint8_t(40 + 180 * x / side), p[1] = 120, p[2] = uint8_t(230 - 150 * y / side);
      p[3] = d < 0.95f ? (d > 0.6f && d < 0.72f ? 90 : 255) : 0;
    }
  }
  return img;
}

// Every shared widget on one sheet, laid out like the pages use them.
struct Sheet {
  IconCache icons{[] {},
                  [](const std::string& path, int size) -> Result<IconPixels> {
                    if (path.find("noicon") != std::string::npos) return Fail(MakeError("no icon"));
                    return sampleIcon(size);
                  }};
  Rect hovered, focused;  // where the hovered and the focused buttons are, for the checks

  void draw(Ui& ui) {
    const Palette& p = ui.Pal();
    uikit::Canvas& c = ui.Draw();
    uikit::Text& t = ui.Fonts();
    float x = 20, y = 18;
    // The state line.
    t.DrawLabel(c, {x, y, 300, 28}, "Lanecaster", {22, Weight::Bold, p.text});
    Dot(ui, {x + 4, y + 42}, 8, p.good);
    t.DrawLabel(c, {x + 15, y + 34, 200, 16}, "Running \u00b7 demo data", {13, Weight::Regular, p.text2});
    Dot(ui, {x + 184, y + 42}, 8, uikit::WithAlpha(p.warn, int(90 + 165 * Pulse(ui))));
    t.DrawLabel(c, {x + 195, y + 34, 200, 16}, "Starting\u2026", {13, Weight::Regular, p.text2});
    t.DrawLabel(c, {560, y, 150, 20}, "\u2193 " + FmtRate(6025000), {15, Weight::Medium, p.down}, uikit::Align::Right);
    t.DrawLabel(c, {560, y + 22, 150, 20}, "\u2191 " + FmtRate(80000), {15, Weight::Medium, p.up}, uikit::Align::Right);
    y += 70;
    // Buttons: kinds, icons, busy, icon alone.
    struct B {
      std::string_view key, text;
      std::optional<Glyph> icon;
      BtnKind kind;
      bool busy;
    };
    const B buttons[] = {
        {"usage", "Usage", Glyph::Usage, BtnKind::Normal, false},
        {"theme", p.name, p.light ? Glyph::Light : Glyph::Dark, BtnKind::Normal, false},
        {"settings", "Settings", Glyph::Settings, BtnKind::Normal, false},
        {"start", "Start", Glyph::Start, BtnKind::Primary, false},
        {"stop", "Stop", Glyph::Stop, BtnKind::Normal, false},
        {"busy", "Starting\u2026", std::nullopt, BtnKind::Normal, true},
        {"remove", "Remove rule", Glyph::Delete, BtnKind::Danger, false},
        {"plain", "Cancel", std::nullopt, BtnKind::Normal, false},
        {"close", "", Glyph::Close, BtnKind::Normal, false},
    };
    float bx = x;
    for (const B& b : buttons) {
      float w = BtnWidth(ui, b.text, b.icon, b.busy);
      if (b.key == "usage") hovered = {bx, y, w, 36};
      if (b.key == "start") focused = {bx, y, w, 36};
      Btn(ui, b.key, {bx, y}, b.text, b.icon, b.kind, b.busy);
      bx += w + 8;
    }
    y += 52;
    // Chips as the main page makes them.
    struct C {
      std::string_view text;
      Color fg;
      int alpha;
    };
    const C chips[] = {{"online", p.good, 38},        {"no internet", p.bad, 38},
                       {"checking", p.warn, 38},      {"VPN", p.accent, 38},
                       {"local only", p.text2, 38},   {"DEFAULT", p.accent, 38},
                       {"Make default", p.muted, 26}, {"\u2192 Wi-Fi, then Ethernet", p.accent, 36}};
    float cx = x;
    for (const C& ch : chips) {
      Rect r = Chip(ui, {cx, y}, ch.text, ch.fg, uikit::WithAlpha(ch.fg, ch.alpha));
      cx = r.Right() + 8;
    }
    y += 36;
    // A card with rates, bars, a curve and data caps.
    Rect card{x, y, 420, 250};
    Box(ui, card, 14, p.line, p.card);
    Rect in = card.Inset(16, 14, 16, 14);
    t.DrawLabel(c, {in.x, in.y, in.w, 20}, "Wi-Fi", {15, Weight::SemiBold, p.text});
    Point chip = ChipSize(ui, "online");
    Chip(ui, {in.Right() - chip.x, in.y}, "online", p.good, uikit::WithAlpha(p.good, 38));
    t.DrawLabel(c, {in.x, in.y + 22, in.w, 16}, "192.168.1.23  \u00b7  12 ms", {12, Weight::Regular, p.muted});
    Bar(ui, {in.x, in.y + 50, 122, 4}, uikit::WithAlpha(p.down, 208), 0.62f);
    Bar(ui, {in.x + 140, in.y + 50, 106, 4}, uikit::WithAlpha(p.up, 208), 0.04f);
    std::vector<float> down, up;
    for (int i = 0; i < 60; ++i) {
      down.push_back(300000 + 200000 * std::sin(float(i) * 0.25f) + 90000 * std::sin(float(i) * 0.9f));
      up.push_back(60000 + 40000 * std::cos(float(i) * 0.18f));
    }
    Sparkline(ui, {in.x, in.y + 66, in.w, 46}, down, up, 500000);
    float ly = in.y + 124;
    for (double f : {0.5, 0.79, 0.8, 1.0}) {
      Color col = CapColor(p, f);
      std::string text = "Cap " + FmtBytes(uint64_t(f * 5 * 1073741824.0)) + " of 5 GB today";
      float w = t.Measure(text, Weight::Regular, 12);
      t.DrawLabel(c, {in.x, ly, w + 1, 16}, text, {12, Weight::Regular, col});
      Rect track{in.x + w + 8, ly + 6, 56, 4};
      c.FillRect(track, p.raised, uikit::Radii::All(2));
      c.FillRect({track.x, track.y, std::max(4.0f, 56 * float(std::min(1.0, f))), 4}, col, uikit::Radii::All(2));
      ly += 20;
    }
    t.DrawLabel(c, {in.x, ly + 4, in.w, 16},
                "Today   \u2193 " + FmtBytes(1299227607) + "   \u2191 " + FmtBytes(357040128),
                {12, Weight::Regular, p.text2});
    // Placeholders, spinners and a busy bar.
    Rect ph{card.Right() + 16, y, 300, 250};
    Box(ui, ph, 14, p.line, p.card);
    Rect pin = ph.Inset(16, 14, 16, 14);
    Skeleton(ui, {pin.x, pin.y, pin.w * 0.35f, 15});
    Skeleton(ui, {pin.x, pin.y + 23, pin.w * 0.25f, 11});
    Skeleton(ui, {pin.x, pin.y + 48, pin.w, 46});
    Skeleton(ui, {pin.x, pin.y + 104, pin.w * 0.55f, 11});
    Spinner(ui, {pin.x + 12, pin.y + 146}, 24, p.accent);
    Spinner(ui, {pin.x + 46, pin.y + 146}, 16, p.warn);
    uikit::BusyBar(ui, {pin.x + 70, pin.y + 143, pin.w - 70, 6}, p.accent);
    // Program tiles: icons at two sizes, letters, a name with leading space, no name.
    float ax = pin.x;
    Avatar(ui, icons, {ax, pin.y + 176}, 40, "steam", "/games/steam");
    Avatar(ui, icons, {ax + 48, pin.y + 188}, 28, "steam", "/games/steam");
    Avatar(ui, icons, {ax + 84, pin.y + 176}, 40, "  obs64", "/noicon/obs64");
    Avatar(ui, icons, {ax + 132, pin.y + 176}, 40, "firefox", "");
    Avatar(ui, icons, {ax + 180, pin.y + 176}, 40, "", "");
    // Every built-in icon, at 18 and 24 dp.
    float gx = x, gy = card.Bottom() + 18;
    for (Glyph g : AllGlyphs()) {
      IconAt(c, g, {gx, gy}, 18, p.text);
      IconAt(c, g, {gx, gy + 26}, 24, p.text2);
      gx += 32;
    }
    // A tooltip, shown at once.
    Tooltip(ui, "tip", true, "Leave empty for no cap", {740, gy + 60});
  }
};

// Frames of the sheet at a scale: the pointer rests on one button, Tab focuses another, and the
// last frame is drawn after every transition has ended.
Image renderSheet(Sheet& sheet, const Palette& pal, float scale, float w = 760, float h = 560) {
  Image img(int(std::lround(w * scale)), int(std::lround(h * scale)));
  uikit::Canvas canvas(img, scale);
  uikit::Text text;
  uikit::MemoryClipboard clip;
  Ui ui(text, clip);
  SetTheme(pal, &ui, {});
  auto frame = [&](double t, std::vector<InputEvent> events) {
    ui.BeginFrame(canvas, events, t);
    canvas.Clear(ui.Pal().bg);
    sheet.draw(ui);
    ui.EndFrame();
  };
  frame(1, {});
  // Wait for the icons to load (the cache loads in the background).
  for (int i = 0; i < 2000 && !sheet.icons.Get("/games/steam", 40); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  InputEvent tab{InputEvent::Kind::Key};
  tab.key = uikit::Key::Tab;
  Point over{sheet.hovered.x + 10, sheet.hovered.y + 10};
  frame(1.1, {{InputEvent::Kind::PointerMove, over}, tab, tab, tab, tab});
  frame(2.0, {});
  SetTheme(*FindTheme("Dark"), nullptr, {});
  return img;
}

// A colour drawn over another with its alpha, as the canvas does.
Color over(Color fg, Color bg) {
  auto ch = [&](uint8_t f, uint8_t b) { return uint8_t((f * fg.a + b * (255 - fg.a) + 127) / 255); };
  return {ch(fg.r, bg.r), ch(fg.g, bg.g), ch(fg.b, bg.b), 255};
}

void expectNear(Color got, Color want, int tolerance = 3) {
  EXPECT_LE(std::abs(got.r - want.r), tolerance) << int(got.r) << " vs " << int(want.r);
  EXPECT_LE(std::abs(got.g - want.g), tolerance) << int(got.g) << " vs " << int(want.g);
  EXPECT_LE(std::abs(got.b - want.b), tolerance) << int(got.b) << " vs " << int(want.b);
}

TEST(Widgets, SheetInBothThemes) {
  // LC_WIDGET_SHEET=folder writes the sheet there as PNG files, to look at.
  const char* out = std::getenv("LC_WIDGET_SHEET");
  for (const Palette& pal : Themes()) {
    SCOPED_TRACE(pal.name);
    Sheet sheet;
    Image img = renderSheet(sheet, pal, 1);
    expectNear(img.ColorAt(2, 2), pal.bg, 0);
    // The hovered button has eased all the way to 8 % towards the text colour.
    Rect hb = sheet.hovered;
    expectNear(img.ColorAt(int(hb.Right()) - 6, int(hb.y) + 4), uikit::Mix(pal.raised, pal.text, 0.08f));
    // The focused button's ring: accent at alpha 208, 2 to 4 dp outside it.
    Rect fb = sheet.focused;
    expectNear(img.ColorAt(int(fb.x + fb.w / 2), int(fb.y) - 3), over(uikit::WithAlpha(pal.accent, 208), pal.bg));
    expectNear(img.ColorAt(int(fb.x + fb.w / 2), int(fb.y) - 1), pal.bg);
    if (out) {
      for (float scale : {1.0f, 1.5f, 2.0f}) {
        Sheet s;
        Image big = scale == 1 ? img : renderSheet(s, pal, scale);
        std::string name = "widgets-" + ToLower(pal.name) + "@" + std::to_string(int(scale * 100)) + ".png";
        ASSERT_FALSE(uikit::WritePng(big, std::filesystem::path(out) / name));
      }
    }
  }
}

TEST(Widgets, ButtonHoverEasesIn) {
  uikit::Text text;
  uikit::MemoryClipboard clip;
  Ui ui(text, clip);
  Image img(120, 50);
  uikit::Canvas canvas(img, 1);
  const Palette& p = Pal();
  auto frame = [&](double t, std::vector<InputEvent> events) {
    ui.BeginFrame(canvas, events, t);
    canvas.Clear(p.bg);
    Btn(ui, "b", {4, 4}, "Cancel", std::nullopt, BtnKind::Normal, false);
    bool moving = ui.Moving();
    ui.EndFrame();
    return moving;
  };
  auto fill = [&] { return img.ColorAt(8, 20); };
  frame(1, {});
  expectNear(fill(), p.raised, 0);
  EXPECT_TRUE(frame(2, {{InputEvent::Kind::PointerMove, {20, 20}}}));
  expectNear(fill(), p.raised, 0);
  frame(2.07, {});  // half of 140 ms: 1 - 0.5^3 of the way
  expectNear(fill(), uikit::Mix(p.raised, p.text, 0.08f * 0.875f), 1);
  EXPECT_FALSE(frame(2.2, {}));
  expectNear(fill(), uikit::Mix(p.raised, p.text, 0.08f), 1);
}

TEST(Widgets, AvatarAsksForPixelsInEights) {
  uikit::Text text;
  uikit::MemoryClipboard clip;
  Ui ui(text, clip);
  for (auto [scale, s, want] :
       {std::tuple{1.0f, 40.0f, 40}, {1.5f, 40.0f, 64}, {1.25f, 28.0f, 40}, {2.0f, 28.0f, 56}}) {
    Image img(8, 8);
    uikit::Canvas canvas(img, scale);
    ui.BeginFrame(canvas, {}, 1);
    EXPECT_EQ(AvatarPixels(ui, s), want) << scale << " " << s;
    ui.EndFrame();
  }
}

TEST(Widgets, EveryGlyphDecodes) {
  for (Glyph g : AllGlyphs()) {
    Result<uikit::VectorIcon> icon = uikit::DecodeIcon(GlyphData(g));
    ASSERT_TRUE(icon) << GlyphData(g) << ": " << icon.error().message;
    EXPECT_FALSE(icon->layers.empty());
  }
}

}  // namespace
}  // namespace lc::gui
