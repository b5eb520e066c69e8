#pragma once
// Program icons: each program the window lists is shown with its own icon, taken from its
// executable (Windows) or from its desktop entry and the icon theme (Linux). Icons are loaded in
// the background, kept per executable path for the life of the window, and a finished load asks
// the window for a frame. So that a rule's program keeps its icon while it is not running, the
// window remembers the path last seen for each program key (NoteSeen, RememberIcons).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "uikit/canvas.h"

namespace lc::gui {

// An icon as straight-alpha RGBA bytes, row by row.
struct IconPixels {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// The icon of the program at path, about size pixels square (this OS's way). Not named LoadIcon:
// windows.h makes that name a macro.
[[nodiscard]] Result<IconPixels> LoadProgramIcon(const std::string& path, int size);

// Where Linux keeps desktop entries and icon themes: the XDG data folders, most important first
// ($XDG_DATA_HOME, then $XDG_DATA_DIRS), and the extra icon folders (~/.icons, /usr/share/pixmaps).
struct IconDirs {
  std::vector<std::string> data;
  std::vector<std::string> extra;
};
// The folders of this user's environment.
[[nodiscard]] IconDirs SystemIconDirs();
// The PNG file that shows the program at exe about size pixels square (Linux): the icon its desktop
// entry names (the entry whose Exec or TryExec is the program, by path, else by file name), or the
// themed icon named like the program; the size nearest at or above size, else the largest. Empty
// when there is none (scalable icons are not drawn).
[[nodiscard]] std::string FindIconFile(const std::string& exe, int size, const IconDirs& dirs);

// The portable half of the Windows extraction: the colour bitmap's pixels as GetDIBits gives them
// (blue, green, red, alpha; rows top to bottom) and, when the icon has one and it could be read,
// its mask read the same way, made into straight-alpha RGBA:
// - no pixel with alpha: the mask decides (mask byte 0 is opaque), or everything is opaque;
// - no colour byte above its alpha: the colours are premultiplied and are divided back.
// The sizes must match width x height x 4 bytes.
[[nodiscard]] IconPixels IconFromDib(int width, int height, std::span<const uint8_t> bgra,
                                     std::optional<std::span<const uint8_t>> mask);

// The image shrunk by averaging (in premultiplied form) so that neither side exceeds size; a
// smaller one is returned as it is.
[[nodiscard]] IconPixels ShrinkIcon(IconPixels img, int size);

// The icons of the window's programs, by executable path.
// Get runs on the window thread; loads run on the cache's own threads.
class IconCache {
 public:
  using Loader = std::function<Result<IconPixels>(const std::string& path, int size)>;
  // wake asks the window for a frame (from a loading thread); loader is LoadProgramIcon but in tests.
  explicit IconCache(std::function<void()> wake, Loader loader = LoadProgramIcon);
  ~IconCache();
  IconCache(const IconCache&) = delete;
  IconCache& operator=(const IconCache&) = delete;

  // The icon of path, or null while it loads, when it has none, or for an empty path. The first
  // request for a path starts its load at that size (rounded up to a multiple of 8 pixels); later
  // requests at other sizes share it. A failed load is not tried again.
  [[nodiscard]] const uikit::Image* Get(const std::string& path, int size);

 private:
  struct Entry {
    std::optional<IconPixels> img;  // guarded by mu_
    bool loaded = false;            // guarded by mu_
    uikit::Image op;                // window thread only
    bool opSet = false;             // window thread only
  };
  struct Job {
    std::string path;
    int size;
    Entry* entry;
  };

  void work(std::stop_token stop);

  std::function<void()> wake_;
  Loader loader_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> by_;  // guarded by mu_; never shrinks
  std::deque<Job> jobs_;                                        // guarded by mu_
  std::vector<std::jthread> workers_;                           // started with the first job
};

// The remembered paths: program key (lower case) to the executable path last seen for it.
using SeenTable = std::map<std::string, std::string, std::less<>>;

// Records path for the program key (lower-cased); true when the table changed. An empty path, or
// the path already stored, changes nothing.
bool NoteSeen(SeenTable& seen, std::string_view key, std::string_view path);

// A running program as the window's list shows it: its key and executable.
struct SeenProgram {
  std::string_view key, exe;
};
// Passes every running program's key and path to note (NoteSeen on the window settings' table);
// when any call reports a change, calls save once.
void RememberIcons(std::span<const SeenProgram> running,
                   const std::function<bool(std::string_view key, std::string_view path)>& note,
                   const std::function<void()>& save);

}  // namespace lc::gui
