#pragma once
// The session bus through sd-bus (libsystemd), for the Linux halves of the tray, the tray wait and
// the desktop settings. Only *_linux.cpp files include this.

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::platform {

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd_bus_error freed when it goes out of scope.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
  // Set when the peer answered with an error (rather than the call failing on our side).
  [[nodiscard]] bool Set() const { return sd_bus_error_is_set(&e) != 0; }
};

// Connects to the session bus: DBUS_SESSION_BUS_ADDRESS, else the user's bus in XDG_RUNTIME_DIR.
// The connection belongs to the thread that uses it: sd-bus objects are not thread-safe.
[[nodiscard]] Result<BusPtr> OpenSessionBus();

// "what: <the peer's message, or the system's for r>".
[[nodiscard]] Error BusFailure(std::string_view what, int r, const BusError& err);

}  // namespace lc::platform
