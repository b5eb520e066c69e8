#include "platform/session_bus_linux.h"

#include "base/os_error.h"

namespace lc::platform {

Result<BusPtr> OpenSessionBus() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return Fail(OsError("connect to the session bus", -r));
  return BusPtr(bus);
}

Error BusFailure(std::string_view what, int r, const BusError& err) {
  if (err.Set() && err.e.message != nullptr) return MakeError(std::string(what) + ": " + err.e.message);
  if (err.Set()) return MakeError(std::string(what) + ": " + err.e.name);
  return OsError(std::string(what), r < 0 ? -r : r);
}

}  // namespace lc::platform
