// Program icons on Linux: programs have no icon inside them; their desktop entry names one, which
// the icon theme holds in several sizes. Both are files anyone can write, so everything read is
// bounded: entry and image sizes, folder walks, and image dimensions.

#include "gui/icons.h"

#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/folders.h"
#include "base/text.h"
#include "uikit/png.h"

namespace lc::gui {

namespace {

namespace fs = std::filesystem;

constexpr size_t MaxEntryBytes = 64 << 10;
constexpr size_t MaxIconBytes = 4 << 20;
constexpr int MaxIconSide = 1024;
constexpr int MaxEntries = 8192;  // desktop entries and icon-theme folders looked at, each

std::vector<std::string> splitPaths(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    std::string part = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!part.empty() && part[0] == '/') out.push_back(part);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// The program an Exec line starts: its first word (quotes taken off), past "env" and its
// VAR=value settings.
std::string execProgram(std::string_view exec) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < exec.size() && words.size() < 16) {
    while (i < exec.size() && exec[i] == ' ') ++i;
    if (i >= exec.size()) break;
    std::string w;
    if (exec[i] == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        w += exec[i];
      }
      ++i;
    } else {
      while (i < exec.size() && exec[i] != ' ') w += exec[i++];
    }
    words.push_back(std::move(w));
  }
  size_t k = 0;
  if (k < words.size() && fs::path(words[k]).filename() == "env") {
    for (++k; k < words.size() && words[k].find('=') != std::string::npos; ++k) {
    }
  }
  return k < words.size() ? words[k] : "";
}

struct Entry {
  std::string exec, tryExec, icon;
};

// The keys of the [Desktop Entry] group that name the program and its icon.
Entry parseEntry(std::string_view text) {
  Entry e;
  bool inMain = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq)), value = TrimSpace(line.substr(eq + 1));
    if (key == "Exec") e.exec = execProgram(value);
    if (key == "TryExec") e.tryExec = std::string(value);
    if (key == "Icon") e.icon = std::string(value);
  }
  return e;
}

bool samePath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec1, ec2;
  fs::path ca = fs::weakly_canonical(a, ec1), cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

// The Icon value of the desktop entry that starts exe: one that names its full path wins over
// one that names its file name.
std::string desktopIcon(const std::string& exe, const IconDirs& dirs) {
  std::string base = fs::path(exe).filename().string();
  std::string byName;
  int seen = 0;
  for (const std::string& d : dirs.data) {
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(d) / "applications", fs::directory_options::skip_permission_denied,
                                        ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (++seen > MaxEntries) return byName;
      if (it.depth() > 2) it.disable_recursion_pending();
      if (it->path().extension() != ".desktop") continue;
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      Result<std::string> text = ReadFileLimited(it->path(), MaxEntryBytes);
      if (!text) continue;
      Entry e = parseEntry(*text);
      if (e.icon.empty()) continue;
      for (const std::string& prog : {e.exec, e.tryExec}) {
        if (prog.empty()) continue;
        if (prog[0] == '/') {
          if (samePath(prog, exe)) return e.icon;
        } else if (byName.empty() && prog == base) {
          byName = e.icon;
        }
      }
    }
  }
  return byName;
}

// The side a theme folder name gives ("48x48", "48x48@2", "48", "scalable" has none), or 0.
int folderSize(const std::string& name) {
  int n = 0;
  size_t i = 0;
  while (i < name.size() && i < 5 && name[i] >= '0' && name[i] <= '9') n = n * 10 + (name[i++] - '0');
  if (i == 0) return 0;
  if (i < name.size() && name[i] != 'x' && name[i] != '@') return 0;
  if (i + 1 < name.size() && name[i] == '@') n *= name[i + 1] - '0';
  return n;
}

// The best PNG named name.png in the icon themes: nearest size at or above the one asked for, else
// the largest. The themes are searched in the data folders' order, hicolor before the others.
std::string themedIcon(const std::string& name, int size, const IconDirs& dirs) {
  std::string best;
  int bestSize = 0;
  auto consider = [&](const fs::path& file, int s) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    bool better = best.empty() || (bestSize < size ? s > bestSize : (s >= size && s < bestSize));
    if (better) best = file.string(), bestSize = s;
  };
  int seen = 0;
  auto walkTheme = [&](const fs::path& theme) {
    // Size folders hold context folders (48x48/apps) or the other way round (apps/48).
    std::error_code ec;
    for (fs::directory_iterator a(theme, ec); !ec && a != fs::directory_iterator(); a.increment(ec)) {
      if (++seen > MaxEntries) return;
      std::string an = a->path().filename().string();
      int sa = folderSize(an);
      std::error_code ec2;
      for (fs::directory_iterator b(a->path(), ec2); !ec2 && b != fs::directory_iterator(); b.increment(ec2)) {
        if (++seen > MaxEntries) return;
        int s = sa ? sa : folderSize(b->path().filename().string());
        if (s > 0) consider(b->path() / (name + ".png"), s);
      }
    }
  };
  for (const std::string& d : dirs.data) {
    walkTheme(fs::path(d) / "icons" / "hicolor");
    if (!best.empty() && bestSize >= size) return best;
  }
  for (const std::string& d : dirs.data) {
    std::error_code ec;
    for (fs::directory_iterator t(fs::path(d) / "icons", ec); !ec && t != fs::directory_iterator(); t.increment(ec)) {
      if (t->path().filename() != "hicolor") walkTheme(t->path());
    }
  }
  if (!best.empty()) return best;
  for (const std::string& d : dirs.extra) {
    fs::path flat = fs::path(d) / (name + ".png");
    std::error_code ec;
    if (fs::is_regular_file(flat, ec)) return flat.string();
  }
  return "";
}

}  // namespace

IconDirs SystemIconDirs() {
  IconDirs dirs;
  std::string home = Getenv("HOME");
  std::string dataHome = Getenv("XDG_DATA_HOME");
  if (dataHome.empty() && !home.empty()) dataHome = home + "/.local/share";
  if (!dataHome.empty() && dataHome[0] == '/') dirs.data.push_back(dataHome);
  std::string dataDirs = Getenv("XDG_DATA_DIRS");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  for (std::string& d : splitPaths(dataDirs)) dirs.data.push_back(std::move(d));
  if (!home.empty()) dirs.extra.push_back(home + "/.icons");
  dirs.extra.push_back("/usr/share/pixmaps");
  return dirs;
}

std::string FindIconFile(const std::string& exe, int size, const IconDirs& dirs) {
  std::string icon = desktopIcon(exe, dirs);
  if (icon.empty()) icon = fs::path(exe).filename().string();
  if (icon.empty()) return "";
  if (icon[0] == '/') return icon.ends_with(".png") ? icon : "";
  // A bare name; some entries give it with an extension.
  if (icon.ends_with(".png") || icon.ends_with(".svg") || icon.ends_with(".xpm")) icon.resize(icon.size() - 4);
  if (icon.find('/') != std::string::npos || icon == "." || icon == "..") return "";
  return themedIcon(icon, size, dirs);
}

Result<IconPixels> LoadProgramIcon(const std::string& path, int size) {
  std::string file = FindIconFile(path, size, SystemIconDirs());
  if (file.empty()) return Fail(Errorf("no icon for {}", path));
  // Only plain files: a pipe named by a desktop entry would block the loading thread for good.
  std::error_code ec;
  if (!fs::is_regular_file(PathFromUtf8(file), ec)) return Fail(Errorf("icon {} is not a file", file));
  Result<std::string> bytes = ReadFileLimited(PathFromUtf8(file), MaxIconBytes);
  if (!bytes) return Fail(Wrap("icon of " + path, bytes.error()));
  Result<uikit::Image> img = uikit::DecodePng(*bytes, MaxIconSide);
  if (!img) return Fail(Wrap("icon " + file, img.error()));
  return ShrinkIcon({img->width, img->height, img->ToRgba()}, size);
}

}  // namespace lc::gui
