#include "gui/icons.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lc::gui {
namespace {

using Bytes = std::vector<uint8_t>;

// Pixels as GetDIBits gives them: blue, green, red, alpha.
TEST(IconFromDib, AlphaAndPremultiplication) {
  struct Case {
    std::string_view name;
    Bytes bgra;
    std::optional<Bytes> mask;
    Bytes want;  // red, green, blue, alpha
  };
  const Case cases[] = {
      {"alpha present and straight: kept, channels swapped",
       {10, 20, 200, 100, 0, 0, 0, 0},
       std::nullopt,
       {200, 20, 10, 100, 0, 0, 0, 0}},
      {"premultiplied (no colour above its alpha): divided back",
       {25, 50, 100, 128, 255, 255, 255, 255},
       std::nullopt,
       {199, 99, 49, 128, 255, 255, 255, 255}},
      {"premultiplied with a tiny alpha: capped at 255",
       {1, 1, 1, 1, 0, 0, 0, 0},
       std::nullopt,
       {255, 255, 255, 1, 0, 0, 0, 0}},
      {"no alpha, a mask: mask byte 0 is opaque, the rest transparent",
       {10, 20, 30, 0, 40, 50, 60, 0},
       Bytes{0, 0, 0, 0, 255, 255, 255, 0},
       {30, 20, 10, 255, 60, 50, 40, 0}},
      {"no alpha and no mask: all opaque",
       {10, 20, 30, 0, 40, 50, 60, 0},
       std::nullopt,
       {30, 20, 10, 255, 60, 50, 40, 255}},
      {"no alpha, a mask that could not be read whole: all opaque",
       {10, 20, 30, 0, 40, 50, 60, 0},
       Bytes{255, 255},
       {30, 20, 10, 255, 60, 50, 40, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const uint8_t>> mask;
    if (c.mask) mask = *c.mask;
    IconPixels got = IconFromDib(2, 1, c.bgra, mask);
    EXPECT_EQ(got.width, 2);
    EXPECT_EQ(got.height, 1);
    EXPECT_EQ(got.rgba, c.want);
  }
}

TEST(IconFromDib, AMaskedIconGetsTransparentCorners) {
  // 3 x 3: every colour pixel without alpha; the mask leaves the four corners out.
  Bytes bgra(9 * 4, 0), mask(9 * 4, 0);
  for (size_t i = 0; i < 9; ++i) bgra[i * 4] = bgra[i * 4 + 1] = bgra[i * 4 + 2] = 200;
  for (size_t corner : {0u, 2u, 6u, 8u}) mask[corner * 4] = 255;
  IconPixels got = IconFromDib(3, 3, bgra, std::span<const uint8_t>(mask));
  for (size_t i = 0; i < 9; ++i) {
    bool corner = i == 0 || i == 2 || i == 6 || i == 8;
    EXPECT_EQ(got.rgba[i * 4 + 3], corner ? 0 : 255) << i;
  }
}

TEST(ShrinkIcon, AveragesDownAndKeepsSmallOnes) {
  IconPixels big{4, 4, Bytes(64, 0)};
  // Left half opaque red, right half transparent.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 2; ++x) {
      uint8_t* p = &big.rgba[size_t(y * 4 + x) * 4];
      p[0] = 255, p[3] = 255;
    }
  }
  IconPixels half = ShrinkIcon(big, 2);
  ASSERT_EQ(half.width, 2);
  ASSERT_EQ(half.height, 2);
  EXPECT_EQ(half.rgba, (Bytes{255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0}));
  IconPixels one = ShrinkIcon(big, 1);
  EXPECT_EQ(one.rgba, (Bytes{255, 0, 0, 128}));  // transparent pixels lend no colour
  EXPECT_EQ(ShrinkIcon(big, 8).width, 4);
}

// A loader that records its calls and answers from a table.
struct FakeLoader {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> calls;
  std::atomic<bool> release{true};

  Result<IconPixels> operator()(const std::string& path, int size) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(mu);
      calls.emplace_back(path, size);
    }
    if (path.find("noicon") != std::string::npos) return Fail(Errorf("no icon in {}", path));
    return IconPixels{2, 2, Bytes(16, 255)};
  }
};

// Polls fn until it is true or a few seconds have passed.
template <class Fn>
bool eventually(Fn fn) {
  for (int i = 0; i < 5000 && !fn(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fn();
}

TEST(IconCache, LoadsInTheBackgroundOncePerPathAndWakesTheWindow) {
  FakeLoader loader;
  loader.release = false;
  std::atomic<int> wakes{0};
  IconCache cache([&] { ++wakes; }, [&](const std::string& p, int s) { return loader(p, s); });

  EXPECT_EQ(cache.Get("", 40), nullptr);
  EXPECT_EQ(cache.Get("C:\\Apps\\steam.exe", 28), nullptr);  // loading
  EXPECT_EQ(cache.Get("C:\\Apps\\steam.exe", 40), nullptr);
  loader.release = true;
  ASSERT_TRUE(eventually([&] { return wakes.load() == 1; }));
  const uikit::Image* img = cache.Get("C:\\Apps\\steam.exe", 40);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->width, 2);
  EXPECT_EQ(cache.Get("C:\\Apps\\steam.exe", 80), img);  // the same image, whatever the size
  // A program without an icon: loaded without one, never tried again, no wake.
  EXPECT_EQ(cache.Get("C:\\noicon.exe", 33), nullptr);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(loader.mu);
    return loader.calls.size() == 2;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cache.Get("C:\\noicon.exe", 40), nullptr);
  EXPECT_EQ(wakes.load(), 1);
  std::lock_guard lock(loader.mu);
  ASSERT_EQ(loader.calls.size(), 2u);
  // Sizes of the first request, rounded up to a multiple of 8.
  EXPECT_EQ(loader.calls[0], (std::pair<std::string, int>{"C:\\Apps\\steam.exe", 32}));
  EXPECT_EQ(loader.calls[1], (std::pair<std::string, int>{"C:\\noicon.exe", 40}));
}

TEST(IconCache, ClosesWithLoadsPending) {
  FakeLoader loader;
  {
    IconCache cache([] {}, [&](const std::string& p, int s) { return loader(p, s); });
    for (int i = 0; i < 50; ++i) (void)cache.Get("/usr/bin/prog" + std::to_string(i), 40);
  }  // must not hang or touch freed entries
  SUCCEED();
}

TEST(RememberIcons, NotesRunningProgramsAndSavesOnChange) {
  SeenTable seen;
  EXPECT_TRUE(NoteSeen(seen, "Steam.EXE", "C:\\Games\\Steam\\steam.exe"));
  EXPECT_EQ(seen.at("steam.exe"), "C:\\Games\\Steam\\steam.exe");
  EXPECT_FALSE(NoteSeen(seen, "steam.exe", "C:\\Games\\Steam\\steam.exe"));
  EXPECT_FALSE(NoteSeen(seen, "steam.exe", ""));
  EXPECT_TRUE(NoteSeen(seen, "steam.exe", "D:\\Steam\\steam.exe"));

  int saves = 0;
  auto note = [&](std::string_view key, std::string_view path) { return NoteSeen(seen, key, path); };
  const SeenProgram same[] = {{"steam.exe", "D:\\Steam\\steam.exe"}, {"curl.exe", ""}};
  RememberIcons(same, note, [&] { ++saves; });
  EXPECT_EQ(saves, 0);
  const SeenProgram two[] = {{"firefox.exe", "C:\\ff\\firefox.exe"}, {"obs64.exe", "C:\\obs\\obs64.exe"}};
  RememberIcons(two, note, [&] { ++saves; });
  EXPECT_EQ(saves, 1);  // once for both
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace lc::gui
