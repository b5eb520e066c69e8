#pragma once
// The capture side of system-wide routing: the virtual adapter, the packet path behind it, and the
// system's network configuration that pulls all traffic into it. On opens the adapter and the packet
// path and gives the adapter an address and the routes; Off and Close undo all of it. One per
// process.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dial/balancer.h"
#include "tun/device.h"
#include "tun/dialer.h"
#include "tun/netcfg.h"
#include "tun/stack.h"

namespace lc::tun {

// The adapter's IPv6 address.
inline constexpr std::string_view AdapterIPv6 = "fd6e:6d65:7267::1";

// What the Tun asks of the system; the real one by default, a fake in tests.
struct System {
  std::function<Result<std::unique_ptr<Device>>(int mtu)> openDevice;
  std::function<std::vector<Prefix>(std::string_view name)> usedNets;
  std::function<Prefix(std::span<const Prefix> used)> pickNet;
  std::function<Configured(std::string_view name, int mtu, const Prefix& p)> configure;
  std::function<void(int index)> delRoutes;
  std::function<void()> cleanupStale;
};
[[nodiscard]] System RealSystem();

class Tun {
 public:
  explicit Tun(System sys = RealSystem()) : sys(std::move(sys)) {}
  ~Tun() { Close(); }
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  // Set by the creator before the first On.
  dial::Balancer* B = nullptr;  // opens the outbound side of every captured flow
  int MTU = 9000;
  RouteFunc Route{};  // the routing decision per flow; none: every flow gets the empty Route
  // The network threads' executors: flows are spread over them, each with its own listeners.
  std::vector<asio::any_io_executor> Lanes{};

  // Switches routing on; success at once when already on. A failure has undone everything.
  [[nodiscard]] Error On();
  // Switches routing off; never fails, safe when already off.
  void Off();
  // The same as Off; called once when the process shuts down.
  void Close();

  [[nodiscard]] bool IsOn() const;

 private:
  Error open();
  void teardown();

  const System sys;
  mutable std::mutex mu;  // serialises On, Off and Close
  std::shared_ptr<Device> dev;
  std::shared_ptr<Stack> stk;
  int idx = 0;  // the adapter's interface index once configuration has begun; 0: no routes to remove
  bool on = false;
};

}  // namespace lc::tun
