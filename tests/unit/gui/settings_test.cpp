#include "gui/settings.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/shared_file.h"
#include "support/temp_dir.h"

namespace lc::gui {
namespace {

using ::testing::HasSubstr;

class SettingsFile : public ::testing::Test {
 protected:
  std::string path(std::string_view name = "ui.json") const { return PathToUtf8(dir.path() / "cfg" / name); }
  void write(std::string_view text) {
    std::filesystem::create_directories(dir.path() / "cfg");
    std::ofstream(PathFromUtf8(path()), std::ios::binary) << text;
  }
  std::string read(std::string_view name = "ui.json") const {
    Result<std::string> t = ReadFile(PathFromUtf8(path(name)));
    return t ? *t : "<" + t.error().message + ">";
  }
  test::TempDir dir;
};

TEST_F(SettingsFile, RoundTripWritesOnlyTheKnownKeysThatAreSet) {
  // The folder does not exist yet: saving makes it.
  Settings s = LoadSettings(path());
  EXPECT_EQ(s.path, path());
  EXPECT_TRUE(s.Theme.empty());
  EXPECT_TRUE(s.Seen.empty());
  ASSERT_FALSE(s.Save());
  EXPECT_EQ(read(), "{}\n");

  s.Theme = "Light";
  s.StartRouting = true;
  EXPECT_TRUE(s.NoteSeen("Steam.EXE", "C:\\Games\\Steam\\steam.exe"));
  ASSERT_FALSE(s.Save());
  EXPECT_EQ(
      read(),
      "{\n  \"theme\": \"Light\",\n  \"seen\": {\n    \"steam.exe\": \"C:\\\\Games\\\\Steam\\\\steam.exe\"\n  },\n"
      "  \"start_routing\": true\n}\n");
  Settings back = LoadSettings(path());
  EXPECT_EQ(back.Theme, "Light");
  EXPECT_EQ(back.Seen, s.Seen);
  EXPECT_TRUE(back.StartRouting);
  EXPECT_FALSE(back.NoAutoUpdate);
  EXPECT_TRUE(StartRoutingSetting(path()));
  EXPECT_TRUE(AutoUpdateSetting(path()));
}

TEST_F(SettingsFile, UnknownKeysAreIgnoredAndNotWrittenBack) {
  write(R"({"colour": "mauve", "window": {"x": 1}, "no_auto_update": true})");
  Settings s = LoadSettings(path());
  EXPECT_TRUE(s.NoAutoUpdate);
  EXPECT_FALSE(AutoUpdateSetting(path()));
  EXPECT_FALSE(StartRoutingSetting(path()));
  ASSERT_FALSE(s.Save());
  EXPECT_EQ(read(), "{\n  \"no_auto_update\": true\n}\n");
}

TEST_F(SettingsFile, OnlyUnknownKeysLoadAsDefaults) {
  write(R"({"future": [1, 2, 3]})");
  Settings s = LoadSettings(path());
  EXPECT_TRUE(s.Theme.empty());
  EXPECT_FALSE(s.StartRouting);
  ASSERT_FALSE(s.Save());
  EXPECT_EQ(read(), "{}\n");
}

TEST_F(SettingsFile, ADamagedFileGivesDefaultsAndIsKeptAside) {
  struct Case {
    std::string_view name, text;
  };
  const Case cases[] = {
      {"not JSON", "{\"theme\": \"Light\", "},
      {"not an object", "[\"Light\"]"},
      {"a known key of the wrong type", R"({"theme": "Light", "start_routing": "yes"})"},
      {"a seen entry that is not a text", R"({"seen": {"a.exe": 3}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() / "cfg");
    write(c.text);
    EXPECT_FALSE(StartRoutingSetting(path()));
    EXPECT_TRUE(AutoUpdateSetting(path()));
    Settings s = LoadSettings(path());
    EXPECT_TRUE(s.Theme.empty());
    EXPECT_FALSE(s.StartRouting);
    EXPECT_EQ(read("ui.json.bad"), c.text);
    // Saving writes a fresh file beside the kept one.
    s.Theme = "Dark";
    ASSERT_FALSE(s.Save());
    EXPECT_THAT(read(), HasSubstr("\"Dark\""));
    EXPECT_EQ(read("ui.json.bad"), c.text);
  }
  // A second damaged file does not replace the first one kept.
  write("{");
  (void)LoadSettings(path());
  EXPECT_EQ(read("ui.json.bad"), cases[3].text);
  EXPECT_EQ(read("ui.json.bad.1"), "{");
}

TEST_F(SettingsFile, SavingSetsAsideAFileDamagedSinceItWasRead) {
  write(R"({"theme": "Light"})");
  Settings s = LoadSettings(path());
  write("{\"theme\": ");
  s.StartRouting = true;
  ASSERT_FALSE(s.Save());
  EXPECT_EQ(read("ui.json.bad"), "{\"theme\": ");
  EXPECT_EQ(read(), "{\n  \"theme\": \"Light\",\n  \"start_routing\": true\n}\n");
}

TEST_F(SettingsFile, SavingWaitsForTheFilesLock) {
  Settings s = LoadSettings(path());
  s.Theme = "Light";
  std::filesystem::create_directories(dir.path() / "cfg");
  Result<FileLock> lock = FileLock::Acquire(PathFromUtf8(path()));
  ASSERT_TRUE(lock) << lock.error().message;
  std::optional<FileLock> held(std::move(*lock));
  std::atomic<bool> saved{false};
  std::thread saver([&] {
    EXPECT_FALSE(s.Save());
    saved = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(saved) << "saved while another writer held the lock";
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(path())));
  held.reset();
  saver.join();
  EXPECT_THAT(read(), HasSubstr("\"Light\""));
}

TEST_F(SettingsFile, MissingFileGivesDefaults) {
  EXPECT_FALSE(StartRoutingSetting(path()));
  EXPECT_TRUE(AutoUpdateSetting(path()));
  Settings s = LoadSettings(path());
  EXPECT_FALSE(s.StartRouting);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cfg"));
}

TEST(Settings, NoteSeen) {
  Settings s;
  EXPECT_FALSE(s.NoteSeen("curl.exe", "")) << "an empty path changes nothing";
  EXPECT_TRUE(s.NoteSeen("Curl.exe", "C:\\Windows\\System32\\curl.exe"));
  EXPECT_FALSE(s.NoteSeen("CURL.EXE", "C:\\Windows\\System32\\curl.exe")) << "the same path again";
  EXPECT_TRUE(s.NoteSeen("curl.exe", "D:\\tools\\curl.exe"));
  EXPECT_EQ(s.Seen.size(), 1u);
  EXPECT_EQ(s.Seen["curl.exe"], "D:\\tools\\curl.exe");
  // Without a path nothing is written.
  EXPECT_FALSE(s.Save());
}

TEST(Settings, SaveReportsAFailure) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "taken" / "ui.json" / "inside");
  Settings s;
  s.path = PathToUtf8(dir.path() / "taken" / "ui.json");
  Error e = s.Save();
  EXPECT_THAT(e.message, HasSubstr("save the window's settings"));
}

}  // namespace
}  // namespace lc::gui
