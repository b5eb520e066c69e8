#pragma once
// A session bus of the test's own: a dbus-daemon on a socket in a temporary folder, made the
// environment's session bus (DBUS_SESSION_BUS_ADDRESS) while it lives.

#include <memory>
#include <optional>
#include <string>

#include "support/child.h"
#include "support/temp_dir.h"

namespace lc::test {

class PrivateBus {
 public:
  // Starts the daemon and waits for its socket; none when dbus-daemon cannot run here.
  [[nodiscard]] static std::unique_ptr<PrivateBus> Start();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Stops the daemon and gives the environment its address back.
  ~PrivateBus();

  [[nodiscard]] const std::string& Address() const { return address_; }

 private:
  PrivateBus() = default;

  TempDir dir_;
  std::optional<Child> daemon_;
  std::string address_;
  std::optional<std::string> saved_;  // the environment's address before
  bool installed_ = false;            // the environment names this bus
};

}  // namespace lc::test
