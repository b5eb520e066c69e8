#pragma once
// A StatusNotifierWatcher of the tests' own on a session bus, standing for a desktop panel: it owns
// the watcher's name, keeps the items that register with it (and forgets those whose owner leaves
// the bus), and says whether a host (the panel that shows the icons) is registered. Runs on a
// thread of its own.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace lc::test {

class Watcher {
 public:
  // Connects to the session bus of the environment (DBUS_SESSION_BUS_ADDRESS) and takes the
  // watcher's name; host is the first value of IsStatusNotifierHostRegistered. onChange, when set,
  // is called on the watcher's thread with "registered <item>" or "unregistered <item>".
  [[nodiscard]] static Result<std::unique_ptr<Watcher>> Start(bool host,
                                                              std::function<void(const std::string&)> onChange = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Registers or drops the host, with the watcher's signal.
  void SetHost(bool registered);
  // The registered items, each "<bus name><object path>".
  [[nodiscard]] std::vector<std::string> Items();
  // Waits until at least n items are registered; false when the time passes first.
  [[nodiscard]] bool WaitForItems(size_t n, Duration limit);

  struct State;  // the bus thread's

 private:
  Watcher() = default;
  void loop();

  std::unique_ptr<State> st_;
  std::thread thread_;
};

}  // namespace lc::test
