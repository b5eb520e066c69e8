#include "tun/tun.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/log.h"

namespace lc::tun {

namespace {

// How long teardown waits for the packet path to stop before going on without it.
constexpr auto stackStopWait = std::chrono::seconds(5);

#ifdef _WIN32
constexpr std::string_view openHint = "needs admin and wintun.dll next to Lanecaster.exe";
#else
constexpr std::string_view openHint = "needs root and /dev/net/tun";
#endif

}  // namespace

System RealSystem() { return System{OpenDevice, usedNets, pickNet, configure, delRoutes, CleanupStale}; }

bool Tun::IsOn() const {
  std::lock_guard lock(mu);
  return on;
}

Error Tun::open() {
  sys.cleanupStale();
  Result<std::unique_ptr<Device>> d = sys.openDevice(MTU);
  if (!d) return WrapAs(fmt::format("open TUN ({}): {}", openHint, d.error().message), d.error());
  std::shared_ptr<Device> device = std::move(*d);
  StackOptions so;
  so.lanes = Lanes;
  dial::Balancer* b = B;
  so.v6Allowed = [b] { return b->V6().V6Allowed(b->S()); };
  stk = std::make_shared<Stack>(device, std::move(so));
  dev = std::move(device);
  return {};
}

Error Tun::On() {
  std::lock_guard lock(mu);
  if (on) return {};
  if (!dev) {
    if (Error e = open()) return e;
  }
  // From here a failure undoes everything.
  auto fail = [this](Error e) {
    teardown();
    return e;
  };
  stk->SetDialer(std::make_shared<tunProxy>(*B, Route));
  const std::vector<Prefix> used = sys.usedNets(AdapterName);
  const Prefix p = sys.pickNet(used);
  if (p.addr != *net::ParseIP("198.18.0.1")) {
    log::Printf("note: another adapter is on 198.18.0.0/24, using {}\n", PrefixText(p));
  }
  Configured cfg = sys.configure(AdapterName, MTU, p);
  idx = cfg.index;
  if (cfg.err) return fail(std::move(cfg.err));
  StackAddrs addrs{p.addr, net::ParseIP(AdapterIPv6)};
  if (Error e = stk->Start(addrs)) return fail(std::move(e));
  on = true;
  return {};
}

void Tun::teardown() {
  std::shared_ptr<Stack> s = stk;
  // Runs a step of the packet path's shutdown in the background and waits for it a few seconds;
  // after that it finishes on its own.
  auto bounded = [](std::function<void()> step) {
    std::packaged_task<void()> task(std::move(step));
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    (void)done.wait_for(stackStopWait);
  };
  if (s) {
    s->SetDialer(RefusingDialer());
    // Relayed connections are cut first, while the adapter can still carry their resets to the
    // programs: a program must not wait on a connection that no longer leads anywhere.
    bounded([s] { s->Stop(); });
  }
  if (idx != 0) sys.delRoutes(idx);
  if (dev) dev->Close();
  if (s) bounded([s] { s->Close(); });
  dev.reset();
  stk.reset();
  idx = 0;
  on = false;
}

void Tun::Off() {
  std::lock_guard lock(mu);
  teardown();
}

void Tun::Close() { Off(); }

}  // namespace lc::tun
