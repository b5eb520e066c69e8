// The Linux notification-area facility: a StatusNotifierItem on the session bus, with its menu as
// a com.canonical.dbusmenu object, registered with the desktop's StatusNotifierWatcher. The panel
// (the watcher's host) draws the icon from our pixmaps and the menu from our layout, and calls
// Activate on a left click and the menu's Event on a menu click.
//
// Every sd-bus call happens on the facility's thread: the tray's calls are queued and an eventfd
// wakes the thread to apply them. When the watcher goes and comes back (the panel restarted), the
// item registers again.

#include "tray/area.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "brand/ico.h"
#include "platform/session_bus_linux.h"

namespace lc::tray {

namespace {

constexpr const char* WatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* WatcherPath = "/StatusNotifierWatcher";
constexpr const char* ItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* ItemPath = "/StatusNotifierItem";
constexpr const char* MenuInterface = "com.canonical.dbusmenu";
constexpr const char* MenuPath = "/MenuBar";

// The menu's entries by id; 0 is the root. Separators have no Item.
struct Entry {
  int32_t id;
  bool separator;
  Item item;
};
constexpr Entry Entries[] = {
    {1, false, Item::Status}, {2, true, Item::Status}, {3, false, Item::Open},
    {4, false, Item::Toggle}, {5, true, Item::Status}, {6, false, Item::Quit},
};

// One size of the icon: width, height and ARGB32 pixels in network byte order.
struct Pixmap {
  int32_t size;
  std::vector<uint8_t> argb;
};

std::vector<Pixmap> pixmaps(bool on) {
  std::vector<Pixmap> out;
  for (int size : brand::TraySizes) {
    brand::Image img = on ? brand::Render(size) : brand::RenderOff(size);
    Pixmap p{size, std::vector<uint8_t>(img.rgba.size())};
    for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
      p.argb[i] = img.rgba[i + 3];
      p.argb[i + 1] = img.rgba[i];
      p.argb[i + 2] = img.rgba[i + 1];
      p.argb[i + 3] = img.rgba[i + 2];
    }
    out.push_back(std::move(p));
  }
  return out;
}

class SniArea final : public Area {
 public:
  SniArea(std::function<void(Click)> clicked, std::function<void(std::string_view)> unavailable)
      : clicked_(std::move(clicked)), unavailable_(std::move(unavailable)), on_(pixmaps(true)), off_(pixmaps(false)) {
    for (const MenuEntry& m : Menu) {
      titles_[size_t(m.item)] = std::string(m.title);
      enabled_[size_t(m.item)] = m.enabled;
    }
  }

  Error Open();
  // Serves the bus until it goes away.
  void Loop();

  // Area, from the tray's thread.
  void Remove() override {}
  void SetIcon(bool on) override {
    post([this, on] {
      iconOn_ = on;
      (void)sd_bus_emit_signal(bus_.get(), ItemPath, ItemInterface, "NewIcon", "");
    });
  }
  void SetTooltip(std::string_view text) override {
    post([this, t = std::string(text)] {
      tooltip_ = t;
      (void)sd_bus_emit_signal(bus_.get(), ItemPath, ItemInterface, "NewToolTip", "");
    });
  }
  void SetTitle(Item item, std::string_view title) override {
    post([this, item, t = std::string(title)] {
      titles_[size_t(item)] = t;
      itemChanged(item);
    });
  }
  void SetEnabled(Item item, bool enabled) override {
    post([this, item, enabled] {
      enabled_[size_t(item)] = enabled;
      itemChanged(item);
    });
  }

  // The bus's callbacks, on the facility's thread.
  static int activate(sd_bus_message* m, void* self, sd_bus_error*);
  static int ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
  static int getLayout(sd_bus_message* m, void* self, sd_bus_error*);
  static int getGroupProperties(sd_bus_message* m, void* self, sd_bus_error*);
  static int getProperty(sd_bus_message* m, void* self, sd_bus_error*);
  static int event(sd_bus_message* m, void* self, sd_bus_error*);
  static int eventGroup(sd_bus_message* m, void* self, sd_bus_error*);
  static int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }
  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*);
  static int watcherOwner(sd_bus_message* m, void* self, sd_bus_error*);
  static int registered(sd_bus_message* m, void* self, sd_bus_error*);
  static int hostAnswer(sd_bus_message* m, void* self, sd_bus_error*);

  // Property getters.
  static int getText(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                     sd_bus_error*);
  static int getPixmap(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                       sd_bus_error*);
  static int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                        sd_bus_error*);

 private:
  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(f));
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  void registerItem();
  void notAvailable(std::string reason) {
    if (toldUnavailable_) return;
    toldUnavailable_ = true;
    if (unavailable_) unavailable_(reason);
  }
  void itemChanged(Item item);
  int appendProperties(sd_bus_message* m, int32_t id, const std::vector<std::string>& names);
  int appendLayout(sd_bus_message* m, int32_t id, int32_t depth, const std::vector<std::string>& names);

  std::function<void(Click)> clicked_;
  std::function<void(std::string_view)> unavailable_;
  const std::vector<Pixmap> on_, off_;
  std::string name_;  // our bus name

  // The facility's thread's.
  platform::BusPtr bus_;
  std::vector<platform::SlotPtr> slots_;
  bool iconOn_ = false;
  std::string tooltip_ = "Lanecaster";
  std::array<std::string, 4> titles_;
  std::array<bool, 4> enabled_{};
  uint32_t revision_ = 1;
  bool toldUnavailable_ = false;

  UniqueFd wake_;
  std::mutex mu_;                            // guards queue_
  std::deque<std::function<void()>> queue_;  // the tray's calls, applied on the facility's thread
};

// One entry a line, as the interfaces list them.
// clang-format off
const sd_bus_vtable itemVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Category", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", SniArea::getPixmap, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", SniArea::getPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", SniArea::getPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", SniArea::getToolTip, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("WindowId", "i", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", SniArea::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    // The panel shows the menu itself; a middle click and the wheel mean nothing here.
    SD_BUS_METHOD("ContextMenu", "ii", "", SniArea::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", SniArea::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", SniArea::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable menuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", SniArea::getText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", SniArea::getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", SniArea::getGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", SniArea::getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", SniArea::event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", SniArea::eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", SniArea::aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", SniArea::aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};
// clang-format on

std::string_view view(const char* s) { return s ? std::string_view(s) : std::string_view(); }

int SniArea::getText(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply, void*,
                     sd_bus_error*) {
  const std::string_view p = property;
  if (view(path) == MenuPath) {
    if (p == "Version") return sd_bus_message_append(reply, "u", uint32_t(3));
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
  }
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", "lanecaster");
  if (p == "Title") return sd_bus_message_append(reply, "s", "Lanecaster");
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (p == "WindowId") return sd_bus_message_append(reply, "i", int32_t(0));
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
  if (p == "Menu") return sd_bus_message_append(reply, "o", MenuPath);
  return sd_bus_message_append(reply, "s", "");  // no icon names: the pixmaps are the icon
}

int appendPixmaps(sd_bus_message* reply, const std::vector<Pixmap>& pixmaps) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const Pixmap& p : pixmaps) {
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", p.size, p.size);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', p.argb.data(), p.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int SniArea::getPixmap(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                       sd_bus_error*) {
  auto& a = *static_cast<SniArea*>(self);
  if (view(property) != "IconPixmap") return appendPixmaps(reply, {});
  return appendPixmaps(reply, a.iconOn_ ? a.on_ : a.off_);
}

int SniArea::getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                        sd_bus_error*) {
  auto& a = *static_cast<SniArea*>(self);
  int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_append(reply, "s", "");
  if (r >= 0) r = appendPixmaps(reply, {});
  if (r >= 0) r = sd_bus_message_append(reply, "ss", a.tooltip_.c_str(), "");
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int SniArea::activate(sd_bus_message* m, void* self, sd_bus_error*) {
  static_cast<SniArea*>(self)->clicked_(Click::Icon);
  return sd_bus_reply_method_return(m, "");
}

// An entry's properties, only those named (all when names is empty).
int SniArea::appendProperties(sd_bus_message* m, int32_t id, const std::vector<std::string>& names) {
  auto wanted = [&names](std::string_view n) {
    return names.empty() || std::find(names.begin(), names.end(), n) != names.end();
  };
  auto put = [m, &wanted](const char* name, char type, const void* value) {
    if (!wanted(name)) return 0;
    const char sig[2] = {type, 0};
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", name);
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', sig);
    if (r >= 0) r = sd_bus_message_append_basic(m, type, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  };
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (id == 0) {
    if (r >= 0) r = put("children-display", 's', "submenu");
  }
  for (const Entry& e : Entries) {
    if (e.id != id) continue;
    if (e.separator) {
      if (r >= 0) r = put("type", 's', "separator");
    } else {
      int enabled = enabled_[size_t(e.item)];
      if (r >= 0) r = put("label", 's', titles_[size_t(e.item)].c_str());
      if (r >= 0) r = put("enabled", 'b', &enabled);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int SniArea::appendLayout(sd_bus_message* m, int32_t id, int32_t depth, const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendProperties(m, id, names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (id == 0 && depth != 0) {
    for (const Entry& e : Entries) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendLayout(m, e.id, depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

bool knownId(int32_t id) {
  return id == 0 || std::any_of(std::begin(Entries), std::end(Entries), [id](const Entry& e) { return e.id == id; });
}

int SniArea::getLayout(sd_bus_message* m, void* self, sd_bus_error* err) {
  auto& a = *static_cast<SniArea*>(self);
  int32_t parent = 0, depth = 0;
  char** raw = nullptr;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = sd_bus_message_read_strv(m, &raw);
  if (r < 0) return r;
  std::vector<std::string> names;
  for (char** p = raw; p && *p; ++p) {
    names.emplace_back(*p);
    free(*p);
  }
  free(raw);
  if (!knownId(parent)) return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  platform::MessagePtr own(reply);
  r = sd_bus_message_append(reply, "u", a.revision_);
  if (r >= 0) r = a.appendLayout(reply, parent, depth, names);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  return r;
}

int SniArea::getGroupProperties(sd_bus_message* m, void* self, sd_bus_error*) {
  auto& a = *static_cast<SniArea*>(self);
  const void* ids = nullptr;
  size_t size = 0;
  char** raw = nullptr;
  int r = sd_bus_message_read_array(m, 'i', &ids, &size);
  std::vector<int32_t> wanted(static_cast<const int32_t*>(ids), static_cast<const int32_t*>(ids) + size / 4);
  if (r >= 0) r = sd_bus_message_read_strv(m, &raw);
  if (r < 0) return r;
  std::vector<std::string> names;
  for (char** p = raw; p && *p; ++p) {
    names.emplace_back(*p);
    free(*p);
  }
  free(raw);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  platform::MessagePtr own(reply);
  r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int32_t id : wanted) {
    if (!knownId(id)) continue;
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = a.appendProperties(reply, id, names);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  return r;
}

int SniArea::getProperty(sd_bus_message* m, void* self, sd_bus_error* err) {
  auto& a = *static_cast<SniArea*>(self);
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  for (const Entry& e : Entries) {
    if (e.id != id) continue;
    const std::string_view n = name;
    if (e.separator && n == "type") return sd_bus_reply_method_return(m, "v", "s", "separator");
    if (!e.separator && n == "label") return sd_bus_reply_method_return(m, "v", "s", a.titles_[size_t(e.item)].c_str());
    if (!e.separator && n == "enabled") return sd_bus_reply_method_return(m, "v", "b", int(a.enabled_[size_t(e.item)]));
  }
  return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
}

// A click on a menu entry; other events (hovered, opened, closed) mean nothing here.
void menuEvent(int32_t id, std::string_view kind, const std::function<void(Click)>& clicked) {
  if (kind != "clicked") return;
  if (id == 3) clicked(Click::Open);
  if (id == 4) clicked(Click::Toggle);
  if (id == 6) clicked(Click::Quit);
}

int SniArea::event(sd_bus_message* m, void* self, sd_bus_error*) {
  auto& a = *static_cast<SniArea*>(self);
  int32_t id = 0;
  const char* kind = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &kind);
  if (r < 0) return r;
  menuEvent(id, kind, a.clicked_);
  return sd_bus_reply_method_return(m, "");
}

int SniArea::eventGroup(sd_bus_message* m, void* self, sd_bus_error*) {
  auto& a = *static_cast<SniArea*>(self);
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int32_t id = 0;
    const char* kind = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &kind)) < 0) return r;
    std::string k = kind;
    if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    menuEvent(id, k, a.clicked_);
  }
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "ai", 0);
}

int SniArea::aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

void SniArea::itemChanged(Item item) {
  ++revision_;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_signal(bus_.get(), &raw, MenuPath, MenuInterface, "ItemsPropertiesUpdated") < 0) return;
  platform::MessagePtr m(raw);
  int r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
  for (const Entry& e : Entries) {
    if (e.separator || e.item != item) continue;
    if (r >= 0) r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(raw, "i", e.id);
    if (r >= 0) r = appendProperties(raw, e.id, {});
    if (r >= 0) r = sd_bus_message_close_container(raw);
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r >= 0) r = sd_bus_message_append(raw, "a(ias)", 0);
  if (r >= 0) (void)sd_bus_send(bus_.get(), raw, nullptr);
}

// The watcher's answer to our registration.
int SniArea::registered(sd_bus_message* m, void* self, sd_bus_error*) {
  auto& a = *static_cast<SniArea*>(self);
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
    a.notAvailable(fmt::format("the desktop has no StatusNotifierWatcher on the session bus ({})",
                               e->message ? e->message : e->name));
    return 0;
  }
  // Registered: is there a panel to show it?
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_method_async(a.bus_.get(), &slot, WatcherName, WatcherPath, "org.freedesktop.DBus.Properties", "Get",
                               hostAnswer, self, "ss", WatcherName, "IsStatusNotifierHostRegistered") >= 0) {
    a.slots_.emplace_back(slot);
  }
  return 0;
}

int SniArea::hostAnswer(sd_bus_message* m, void* self, sd_bus_error*) {
  auto& a = *static_cast<SniArea*>(self);
  // A watcher that went away meanwhile says nothing: when it comes back, the item registers again.
  int host = 0;
  if (sd_bus_message_get_error(m) == nullptr && sd_bus_message_read(m, "v", "b", &host) >= 0 && !host) {
    a.notAvailable("no panel on the desktop shows tray icons");
  }
  return 0;
}

void SniArea::registerItem() {
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_method_async(bus_.get(), &slot, WatcherName, WatcherPath, WatcherName,
                                   "RegisterStatusNotifierItem", registered, this, "s", name_.c_str());
  if (r < 0) {
    notAvailable("the tray icon could not be registered");
    return;
  }
  slots_.emplace_back(slot);
}

// The watcher came (back): the panel restarted, or started after us.
int SniArea::watcherOwner(sd_bus_message* m, void* self, sd_bus_error*) {
  auto& a = *static_cast<SniArea*>(self);
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && view(name) == WatcherName && after[0] != '\0') {
    a.registerItem();
  }
  return 0;
}

Error SniArea::Open() {
  Result<platform::BusPtr> bus = platform::OpenSessionBus();
  if (!bus) return Wrap("tray", bus.error());
  bus_ = std::move(*bus);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return LastOsError("tray: eventfd");
  name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  platform::BusError none;
  if (int r = sd_bus_request_name(bus_.get(), name_.c_str(), 0); r < 0) {
    return platform::BusFailure("tray: take the name " + name_, r, none);
  }
  sd_bus_slot* slot = nullptr;
  if (int r = sd_bus_add_object_vtable(bus_.get(), &slot, ItemPath, ItemInterface, itemVtable, this); r < 0) {
    return platform::BusFailure("tray: publish the icon", r, none);
  }
  slots_.emplace_back(slot);
  if (int r = sd_bus_add_object_vtable(bus_.get(), &slot, MenuPath, MenuInterface, menuVtable, this); r < 0) {
    return platform::BusFailure("tray: publish the menu", r, none);
  }
  slots_.emplace_back(slot);
  const std::string rule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='{}'",
      WatcherName);
  if (int r = sd_bus_add_match(bus_.get(), &slot, rule.c_str(), watcherOwner, this); r < 0) {
    return platform::BusFailure("tray: watch for the panel", r, none);
  }
  slots_.emplace_back(slot);
  registerItem();
  return {};
}

void SniArea::Loop() {
  sd_bus* bus = bus_.get();
  for (;;) {
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) {
      // The bus went away (the session is ending): there is nowhere to show the icon any more.
      notAvailable("the session bus went away");
      return;
    }
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(queue_);
    }
    for (auto& f : work) f();
    (void)sd_bus_flush(bus);
    uint64_t until = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      uint64_t now = uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
      timeout = until > now ? int((until - now + 999) / 1000) : 0;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &v, sizeof v);
    }
  }
}

}  // namespace

Error RunArea(std::function<void(Area&)> ready, std::function<void(Click)> clicked,
              std::function<void(std::string_view)> unavailable) {
  auto area = std::make_shared<SniArea>(std::move(clicked), std::move(unavailable));
  if (Error e = area->Open()) return e;
  // The tray's thread keeps the facility for as long as it uses it.
  std::thread([area, ready = std::move(ready)] { ready(*area); }).detach();
  area->Loop();
  return MakeError("tray: the session bus went away");
}

}  // namespace lc::tray
