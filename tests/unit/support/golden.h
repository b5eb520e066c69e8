#pragma once
// Comparing a rendered frame with a reference PNG file, with a tolerance for the few edge pixels
// that other compilers and maths libraries round differently. LC_UPDATE_GOLDEN=1 rewrites the
// reference from the frame first.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "uikit/png.h"

namespace lc::test {

inline void ExpectMatchesReference(const uikit::Image& got, const std::filesystem::path& reference) {
  if (const char* update = std::getenv("LC_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    ASSERT_FALSE(uikit::WritePng(got, reference));
  }
  Result<uikit::Image> want = uikit::ReadPng(reference);
  ASSERT_TRUE(want) << want.error().message;
  ASSERT_EQ(got.width, want->width);
  ASSERT_EQ(got.height, want->height);
  size_t off = 0;
  int worst = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      uikit::Color a = got.ColorAt(x, y), b = want->ColorAt(x, y);
      int d = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b), std::abs(a.a - b.a)});
      worst = std::max(worst, d);
      if (d > 24) ++off;
    }
  }
  EXPECT_LE(off, got.pixels.size() / 200) << "pixels off: " << off << ", worst channel difference " << worst;
}

}  // namespace lc::test
