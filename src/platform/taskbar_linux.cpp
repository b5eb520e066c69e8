#include "platform/taskbar.h"

#include <thread>

#include "platform/session_bus_linux.h"

namespace lc::platform {

namespace {

using namespace std::chrono_literals;

// The tray icons of the desktop's panel are shown by a StatusNotifier host, which registers with
// the watcher service; the watcher's property says whether one has.
constexpr const char* Watcher = "org.kde.StatusNotifierWatcher";
constexpr const char* WatcherPath = "/StatusNotifierWatcher";

enum class Answer { Yes, No, BusGone };

Answer hostRegistered(sd_bus* bus) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, Watcher, WatcherPath, "org.freedesktop.DBus.Properties", "Get") < 0) {
    return Answer::BusGone;
  }
  MessagePtr call(raw);
  // Asking must not start a watcher that the desktop did not start itself.
  (void)sd_bus_message_set_auto_start(call.get(), 0);
  if (sd_bus_message_append(call.get(), "ss", Watcher, "IsStatusNotifierHostRegistered") < 0) return Answer::BusGone;
  BusError err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus, call.get(), 5'000'000, &err.e, &reply);
  MessagePtr answer(reply);
  // An error reply means no watcher yet (the name has no owner): the panel may still come.
  if (r < 0) return err.Set() ? Answer::No : Answer::BusGone;
  int registered = 0;
  if (sd_bus_message_read(answer.get(), "v", "b", &registered) < 0) return Answer::No;
  return registered ? Answer::Yes : Answer::No;
}

}  // namespace

bool WaitForTray(Duration limit) {
  SteadyTime deadline = SteadyNow() + limit;
  Result<BusPtr> bus = OpenSessionBus();
  if (!bus) return false;
  for (;;) {
    switch (hostRegistered(bus->get())) {
      case Answer::Yes:
        // The host needs a moment before it shows new icons.
        std::this_thread::sleep_for(1s);
        return true;
      case Answer::BusGone:
        return false;
      case Answer::No:
        break;
    }
    if (SteadyNow() >= deadline) return false;
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace lc::platform
