#include "sni/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/unique_fd.h"
#include "platform/session_bus_linux.h"

namespace lc::test {

using platform::BusPtr;

struct Watcher::State {
  BusPtr bus;
  platform::SlotPtr vtableSlot, ownerSlot;
  UniqueFd wake;  // eventfd: other threads' requests
  std::function<void(const std::string&)> onChange;
  std::atomic<bool> stop{false};

  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  std::vector<std::string> items;
  bool host = false;
  std::optional<bool> hostRequest;  // SetHost's, applied on the bus thread
};

namespace {

constexpr const char* Name = "org.kde.StatusNotifierWatcher";
constexpr const char* Path = "/StatusNotifierWatcher";

using State = Watcher::State;

void emitChange(State& st, bool registered, const std::string& item) {
  (void)sd_bus_emit_signal(st.bus.get(), Path, Name,
                           registered ? "StatusNotifierItemRegistered" : "StatusNotifierItemUnregistered", "s",
                           item.c_str());
  if (st.onChange) st.onChange((registered ? "registered " : "unregistered ") + item);
}

int registerItem(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& st = *static_cast<State*>(userdata);
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  // An item names either its bus name (the object is then at /StatusNotifierItem) or its object
  // path on the caller's connection.
  std::string item = service[0] == '/' ? std::string(sd_bus_message_get_sender(m)) + service
                                       : std::string(service) + "/StatusNotifierItem";
  bool added = false;
  {
    std::lock_guard lock(st.mu);
    if (std::find(st.items.begin(), st.items.end(), item) == st.items.end()) {
      st.items.push_back(item);
      added = true;
    }
  }
  st.changed.notify_all();
  if (added) emitChange(st, true, item);
  return sd_bus_reply_method_return(m, "");
}

int registerHost(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& st = *static_cast<State*>(userdata);
  {
    std::lock_guard lock(st.mu);
    st.host = true;
  }
  (void)sd_bus_emit_signal(st.bus.get(), Path, Name, "StatusNotifierHostRegistered", "");
  return sd_bus_reply_method_return(m, "");
}

int getItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& st = *static_cast<State*>(userdata);
  std::vector<std::string> items;
  {
    std::lock_guard lock(st.mu);
    items = st.items;
  }
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const std::string& i : items) {
    if (r >= 0) r = sd_bus_message_append(reply, "s", i.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int getHost(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& st = *static_cast<State*>(userdata);
  std::lock_guard lock(st.mu);
  return sd_bus_message_append(reply, "b", int(st.host));
}

int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", int32_t(0));
}

// An item's owner left the bus: its items go.
int ownerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& st = *static_cast<State*>(userdata);
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || after[0] != '\0') return 0;
  std::vector<std::string> gone;
  {
    std::lock_guard lock(st.mu);
    std::string prefix = std::string(name) + "/";
    auto it = std::stable_partition(st.items.begin(), st.items.end(),
                                    [&](const std::string& i) { return i.rfind(prefix, 0) != 0; });
    gone.assign(it, st.items.end());
    st.items.erase(it, st.items.end());
  }
  st.changed.notify_all();
  for (const std::string& i : gone) emitChange(st, false, i);
  return 0;
}

const sd_bus_vtable watcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", registerHost, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", getItems, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", getHost, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", getVersion, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_SIGNAL("StatusNotifierHostUnregistered", "", 0),
    SD_BUS_VTABLE_END};

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::Start(bool host, std::function<void(const std::string&)> onChange) {
  std::unique_ptr<Watcher> w(new Watcher());
  w->st_ = std::make_unique<State>();
  State& st = *w->st_;
  st.host = host;
  st.onChange = std::move(onChange);
  Result<BusPtr> bus = platform::OpenSessionBus();
  if (!bus) return Fail(bus.error());
  st.bus = std::move(*bus);
  st.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_object_vtable(st.bus.get(), &slot, Path, Name, watcherVtable, &st);
  if (r < 0) return Fail(platform::BusFailure("watcher: add the object", r, {}));
  st.vtableSlot.reset(slot);
  r = sd_bus_match_signal(st.bus.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameOwnerChanged", ownerChanged, &st);
  if (r < 0) return Fail(platform::BusFailure("watcher: watch the bus's names", r, {}));
  st.ownerSlot.reset(slot);
  platform::BusError err;
  r = sd_bus_request_name(st.bus.get(), Name, 0);
  if (r < 0) return Fail(platform::BusFailure("watcher: take the name", r, err));
  w->thread_ = std::thread([p = w.get()] { p->loop(); });
  return w;
}

Watcher::~Watcher() {
  if (!thread_.joinable()) return;
  st_->stop = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(st_->wake.get(), &one, sizeof one);
  thread_.join();
}

void Watcher::loop() {
  State& st = *st_;
  sd_bus* bus = st.bus.get();
  while (!st.stop) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    std::optional<bool> wanted;
    bool had = false;
    {
      std::lock_guard lock(st.mu);
      wanted = std::exchange(st.hostRequest, std::nullopt);
      had = st.host;
      if (wanted) st.host = *wanted;
    }
    if (wanted && *wanted != had) {
      (void)sd_bus_emit_signal(bus, Path, Name,
                               *wanted ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", "");
    }
    (void)sd_bus_flush(bus);
    pollfd fds[2] = {{sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}, {st.wake.get(), POLLIN, 0}};
    uint64_t usec = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) timeout = 50;
    if (::poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(st.wake.get(), &v, sizeof v);
    }
  }
}

void Watcher::SetHost(bool registered) {
  {
    std::lock_guard lock(st_->mu);
    st_->hostRequest = registered;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(st_->wake.get(), &one, sizeof one);
}

std::vector<std::string> Watcher::Items() {
  std::lock_guard lock(st_->mu);
  return st_->items;
}

bool Watcher::WaitForItems(size_t n, Duration limit) {
  std::unique_lock lock(st_->mu);
  return st_->changed.wait_for(lock, limit, [&] { return st_->items.size() >= n; });
}

}  // namespace lc::test
