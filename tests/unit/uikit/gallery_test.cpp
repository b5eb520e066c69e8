#include "uikit/gallery/scene.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "uikit/png.h"
#include "uikit/window.h"

namespace lc::uikit {
namespace {

// The reference frame beside this file; LC_UPDATE_GOLDEN=1 rewrites it from the current code.
std::filesystem::path referencePath() {
  return std::filesystem::path(LC_TEST_DATA).parent_path() / "unit" / "uikit" / "gallery_dark.png";
}

TEST(Gallery, MatchesTheReferenceFrame) {
  GalleryState st;
  // Full size at a small scale keeps the reference file small and every widget in it.
  Image got = RenderFrame(1120, 690, 0.375f, 0.8, [&](Ui& ui) { DrawGallery(ui, st); });
  if (const char* update = std::getenv("LC_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    ASSERT_FALSE(WritePng(got, referencePath()));
  }
  Result<Image> want = ReadPng(referencePath());
  ASSERT_TRUE(want) << want.error().message;
  ASSERT_EQ(got.width, want->width);
  ASSERT_EQ(got.height, want->height);
  // Different compilers and maths libraries may round a few edge pixels differently.
  size_t off = 0;
  int worst = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      Color a = got.ColorAt(x, y), b = want->ColorAt(x, y);
      int d = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b), std::abs(a.a - b.a)});
      worst = std::max(worst, d);
      if (d > 24) ++off;
    }
  }
  EXPECT_LE(off, got.pixels.size() / 200) << "pixels off: " << off << ", worst channel difference " << worst;
}

TEST(Gallery, BothPalettesDrawTheirBackground) {
  for (Palette p : {DarkPalette(), LightPalette()}) {
    SCOPED_TRACE(p.name);
    GalleryState st;
    st.palette = p;
    Image img = RenderFrame(1120, 690, 0.25f, 0.8, [&](Ui& ui) { DrawGallery(ui, st); });
    EXPECT_EQ(img.ColorAt(1, 1), p.bg);
  }
}

}  // namespace
}  // namespace lc::uikit
