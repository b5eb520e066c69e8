#pragma once
// The capture side of system-wide routing: the virtual adapter, the packet path behind it, and the
// system's network configuration that pulls all traffic into it. On opens the adapter and the packet
// path and gives the adapter an address and the routes; Off and Close undo all of it. One per
// process.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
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
  // Proves that connections entering through the adapter reach the listener (Stack::CheckInbound);
  // none: not checked.
  std::function<Error(Stack& stk)> checkInbound{};
};
[[nodiscard]] System RealSystem();

// What a Tun is made with.
struct TunOptions {
  dial::Balancer* balancer = nullptr;  // opens the outbound side of every captured flow; outlives the Tun
  int mtu = 9000;
  // The network threads' executors: flows are spread over them, each with its own listeners.
  std::vector<asio::any_io_executor> lanes{};
  // Called after routing went off on its own because the adapter failed under the packet path (it
  // was removed, its ring was damaged), with the cause; on a thread of the Tun's. The line that
  // says so is already in the log.
  std::function<void(const Error& cause)> failed{};
};

class Tun {
 public:
  explicit Tun(TunOptions opts, System sys = RealSystem()) : opts(std::move(opts)), sys(std::move(sys)) {}
  ~Tun() { Close(); }
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  // The routing decision per flow, taken at the next On; none: every flow gets the empty Route.
  void SetRoute(RouteFunc route);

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
  // From the packet path's reader: the device failed under it during the On numbered generation.
  void readerFailed(uint64_t generation, Error cause);
  // Turns routing off after a failure the reader reported, away from the reader's thread (turning
  // off waits for the reader).
  void watchFailures(std::stop_token stop);

  const TunOptions opts;
  const System sys;
  mutable std::mutex mu;  // serialises On, Off and Close; guards the fields up to generation
  RouteFunc route;
  std::shared_ptr<Device> dev;
  std::shared_ptr<Stack> stk;
  int idx = 0;  // the adapter's interface index once configuration has begun; 0: no routes to remove
  bool on = false;
  uint64_t generation = 0;  // counts the packet paths made, so that a late report of an old one is ignored

  // Lock order: mu, then failMu.
  std::mutex failMu;  // guards failure
  std::condition_variable_any failCv;
  std::optional<std::pair<uint64_t, Error>> failure;
  std::jthread watcher;  // started with the first packet path; last, so it stops first
};

}  // namespace lc::tun
