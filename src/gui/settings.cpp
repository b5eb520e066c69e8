#include "gui/settings.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/folders.h"
#include "base/json.h"
#include "base/log.h"
#include "base/shared_file.h"
#include "base/text.h"

namespace lc::gui {

namespace {

// The file's text; decoding errors name the file.
Result<Settings> decode(std::string_view text, const std::string& what) {
  Result<nlohmann::json> j = ParseJsonBounded(text, what);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(MakeError(what + ": not a JSON object"));
  Settings s;
  if (Error e = ReadJsonMember(*j, what, "theme", s.Theme)) return Fail(e);
  if (Error e = ReadJsonMember(*j, what, "start_routing", s.StartRouting)) return Fail(e);
  if (Error e = ReadJsonMember(*j, what, "no_auto_update", s.NoAutoUpdate)) return Fail(e);
  if (auto seen = j->find("seen"); seen != j->end() && !seen->is_null()) {
    if (!seen->is_object()) return Fail(MakeError(what + ": seen is not an object"));
    for (const auto& [name, exe] : seen->items()) {
      if (!exe.is_string()) return Fail(MakeError(what + ": the seen entry \"" + name + "\" is not a text"));
      s.Seen[name] = exe.get<std::string>();
    }
  }
  return s;
}

std::string encode(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.Theme.empty()) j["theme"] = s.Theme;
  if (!s.Seen.empty()) j["seen"] = s.Seen;
  if (s.StartRouting) j["start_routing"] = true;
  if (s.NoAutoUpdate) j["no_auto_update"] = true;
  return j.dump(2) + "\n";
}

// The file at path, or nothing when it cannot be read (a missing file included).
std::optional<std::string> readText(const std::string& path) {
  Result<std::string> text = ReadFileLimited(PathFromUtf8(path), JsonLimits{}.maxBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string SettingsPath() { return PathToUtf8(PathFromUtf8(Dir()) / "ui.json"); }

Settings LoadSettings(const std::string& path) {
  Settings s;
  if (std::optional<std::string> text = readText(path)) {
    if (Result<Settings> read = decode(*text, "ui.json")) {
      s = std::move(*read);
    } else {
      SetAside aside = SetAsideFile(PathFromUtf8(path));
      if (aside.error) {
        log::Printf("warning: {}; it could not be set aside either ({}), so the settings will not be saved\n",
                    read.error().message, aside.error.message);
        // Saving would replace what may still be recovered by hand.
        s.path.clear();
        return s;
      }
      log::Printf("warning: {}; the window's settings start afresh and the file was set aside as {}\n",
                  read.error().message, PathToUtf8(aside.name));
    }
  }
  s.path = path;
  return s;
}

Error Settings::Save() const {
  if (path.empty()) return {};
  const std::filesystem::path file = PathFromUtf8(path);
  const std::string text = encode(*this);
  // Under the file's lock, so that two writers never interleave; a file damaged since it was read
  // is set aside first, never replaced: it may still be mended by hand.
  auto change = [&](const std::optional<std::string>& current) -> Result<std::string> {
    if (!current || decode(*current, "ui.json")) return text;
    SetAside aside = SetAsideFile(file);
    if (aside.error) return Fail(Wrap("ui.json is damaged and could not be set aside", aside.error));
    log::Printf("warning: ui.json was damaged; it was set aside as {}\n", PathToUtf8(aside.name));
    return text;
  };
  Error e = MakeDirs(file.parent_path());
  if (!e) e = UpdateFile(file, JsonLimits{}.maxBytes, change);
  if (e) return Wrap("save the window's settings", e);
  return {};
}

bool Settings::NoteSeen(std::string_view name, std::string_view exePath) {
  if (exePath.empty()) return false;
  std::string key = ToLower(name);
  auto it = Seen.find(key);
  if (it != Seen.end() && it->second == exePath) return false;
  Seen[key] = std::string(exePath);
  return true;
}

bool StartRoutingSetting(const std::string& path) {
  std::optional<std::string> text = readText(path);
  if (!text) return false;
  Result<Settings> s = decode(*text, "ui.json");
  return s && s->StartRouting;
}

bool AutoUpdateSetting(const std::string& path) {
  std::optional<std::string> text = readText(path);
  if (!text) return true;
  Result<Settings> s = decode(*text, "ui.json");
  return !(s && s->NoAutoUpdate);
}

}  // namespace lc::gui
