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

// How long the inbound check waits for the listener's answer.
constexpr auto inboundCheckWait = std::chrono::seconds(3);

// What each system needs for the adapter, and what keeps connections from it out.
#ifdef _WIN32
constexpr std::string_view openHint = "needs admin and wintun.dll next to Lanecaster.exe";
constexpr std::string_view inboundHint = "the firewall must let Lanecaster accept connections on the adapter";
#else
constexpr std::string_view openHint = "needs root and /dev/net/tun";
constexpr std::string_view inboundHint = "the adapter's reverse-path filter or the firewall drops them";
#endif

}  // namespace

System RealSystem() {
  System s{OpenDevice, usedNets, pickNet, configure, delRoutes, CleanupStale};
  s.checkInbound = [](Stack& stk) -> Error {
    if (Error e = stk.CheckInbound(inboundCheckWait)) return WrapAs(e.message + "; " + std::string(inboundHint), e);
    return {};
  };
  return s;
}

void Tun::SetRoute(RouteFunc r) {
  std::lock_guard lock(mu);
  route = std::move(r);
}

bool Tun::IsOn() const {
  std::lock_guard lock(mu);
  return on;
}

Error Tun::open() {
  sys.cleanupStale();
  Result<std::unique_ptr<Device>> d = sys.openDevice(opts.mtu);
  if (!d) return WrapAs(fmt::format("open TUN ({}): {}", openHint, d.error().message), d.error());
  std::shared_ptr<Device> device = std::move(*d);
  StackOptions so;
  so.lanes = opts.lanes;
  dial::Balancer* b = opts.balancer;
  so.v6Allowed = [b] { return b->V6().V6Allowed(b->SlotScheduler()); };
  const uint64_t gen = ++generation;
  so.readerFailed = [this, gen](const Error& cause) { readerFailed(gen, cause); };
  if (!watcher.joinable()) watcher = std::jthread([this](std::stop_token stop) { watchFailures(stop); });
  stk = std::make_shared<Stack>(device, std::move(so));
  dev = std::move(device);
  return {};
}

void Tun::readerFailed(uint64_t gen, Error cause) {
  std::lock_guard lock(failMu);
  failure.emplace(gen, std::move(cause));
  failCv.notify_all();
}

void Tun::watchFailures(std::stop_token stop) {
  for (;;) {
    std::pair<uint64_t, Error> f;
    {
      std::unique_lock lock(failMu);
      if (!failCv.wait(lock, stop, [&] { return failure.has_value(); })) return;
      f = std::move(*failure);
      failure.reset();
    }
    {
      std::lock_guard lock(mu);
      // Switched off meanwhile, or on again with a new packet path: nothing of this one is left.
      if (!on || f.first != generation) continue;
      log::Printf("warning: the virtual adapter stopped working ({}); routing is OFF\n", f.second.message);
      teardown();
    }
    if (opts.failed) opts.failed(f.second);
  }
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
  stk->SetDialer(std::make_shared<tunProxy>(*opts.balancer, route));
  const std::vector<Prefix> used = sys.usedNets(AdapterName);
  const Prefix p = sys.pickNet(used);
  if (p.addr != *net::ParseIP("198.18.0.1")) {
    log::Printf("note: another adapter is on 198.18.0.0/24, using {}\n", PrefixText(p));
  }
  Configured cfg = sys.configure(AdapterName, opts.mtu, p);
  idx = cfg.index;
  if (cfg.err) return fail(std::move(cfg.err));
  // IPv6 is captured only when the adapter got its address, ready for the listener.
  StackAddrs addrs{p.addr, cfg.v6 ? net::ParseIP(AdapterIPv6) : std::nullopt};
  if (Error e = stk->Start(addrs)) return fail(std::move(e));
  if (sys.checkInbound) {
    if (Error e = sys.checkInbound(*stk)) return fail(std::move(e));
  }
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
