// The Windows configuration: netsh and route commands, each a hidden child process, with
// "store=active" on every netsh change and no persistent route, so that nothing survives a reboot.
// Weak-host handling keeps Windows from answering a connection pinned to one adapter through
// another while routing is on; it writes down what it changed so that a crash can be undone.

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include "base/file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/value_text.h"
#include "tun/netcfg.h"

namespace lc::tun::netsh {

namespace {

std::string dec(int n) { return std::to_string(n); }

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) i++;
    size_t start = i;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) == 0) i++;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only lines of the form this program writes are put back: the fields of the record file become
// arguments of a netsh command that runs with administrator rights. (Its folder is checked too; this
// is the second line of defence.)
bool validRestore(std::span<const std::string> f) {
  auto state = [](std::string_view s, std::string_view key) {
    return s == std::string(key) + "enabled" || s == std::string(key) + "disabled";
  };
  return f.size() == 4 && (f[0] == "ipv4" || f[0] == "ipv6") && allDigits(f[1]) && state(f[2], "weakhostsend=") &&
         state(f[3], "forwarding=");
}

}  // namespace

Command SetAddress(int idx, std::string_view addr, std::string_view mask) {
  return {"netsh",
          {"interface", "ipv4", "set", "address", "name=" + dec(idx), "source=static", "address=" + std::string(addr),
           "mask=" + std::string(mask), "store=active"}};
}

Command NoDAD(std::string_view family, int idx) {
  return {"netsh",
          {"interface", std::string(family), "set", "interface", "interface=" + dec(idx), "dadtransmits=0",
           "store=active"}};
}

Command SetMTU4(int idx, int mtu) {
  return {"netsh",
          {"interface", "ipv4", "set", "subinterface", "interface=" + dec(idx), "mtu=" + dec(mtu), "store=active"}};
}

Command AddRoute4(std::string_view dest, std::string_view mask, int idx) {
  return {"route", {"add", std::string(dest), "mask", std::string(mask), "0.0.0.0", "metric", "1", "if", dec(idx)}};
}

Command AddAddress6(int idx) {
  return {"netsh",
          {"interface", "ipv6", "add", "address", "interface=" + dec(idx), "address=" + std::string(Address6),
           "store=active"}};
}

Command SetMTU6(int idx, int mtu) {
  return {"netsh",
          {"interface", "ipv6", "set", "subinterface", "interface=" + dec(idx), "mtu=" + dec(mtu), "store=active"}};
}

Command AddRoute6(std::string_view prefix, int idx) {
  return {"netsh",
          {"interface", "ipv6", "add", "route", "prefix=" + std::string(prefix), "interface=" + dec(idx), "metric=1",
           "store=active"}};
}

Command DeleteRoute4(std::string_view dest, std::string_view mask, int idx) {
  return {"route", {"delete", std::string(dest), "mask", std::string(mask), "0.0.0.0", "if", dec(idx)}};
}

Command DeleteRoute6(std::string_view prefix, int idx) {
  return {"netsh",
          {"interface", "ipv6", "delete", "route", "prefix=" + std::string(prefix), "interface=" + dec(idx),
           "store=active"}};
}

Command WeakHostOff(std::string_view family, std::string_view index) {
  return {"netsh",
          {"interface", std::string(family), "set", "interface", "interface=" + std::string(index),
           "weakhostsend=disabled", "forwarding=disabled", "store=active"}};
}

Command WeakHostBack(std::span<const std::string> f) {
  LC_ASSERT(f.size() == 4);
  return {"netsh", {"interface", f[0], "set", "interface", "interface=" + f[1], f[2], f[3], "store=active"}};
}

Command WeakHostQuery(std::span<const int> indexes) {
  std::string list;
  for (size_t i = 0; i < indexes.size(); i++) {
    if (i > 0) list += ',';
    list += dec(indexes[i]);
  }
  std::string script = "Get-NetIPInterface -InterfaceIndex " + list +
                       " -ErrorAction SilentlyContinue | "
                       "Where-Object { $_.WeakHostSend -eq 'Enabled' -or $_.Forwarding -eq 'Enabled' } | "
                       "ForEach-Object { '{0} {1} {2} {3}' -f $_.AddressFamily, $_.InterfaceIndex, $_.WeakHostSend, "
                       "$_.Forwarding }";
  return {"powershell", {"-NoProfile", "-NonInteractive", "-Command", script}};
}

Command FirewallAdd(std::string_view exe, const Prefix& p) {
  Prefix six{*net::ParseIP("fd6e:6d65:7267::"), 64};
  return {"netsh",
          {"advfirewall", "firewall", "add", "rule", "name=" + std::string(FirewallRule), "dir=in", "action=allow",
           "program=" + std::string(exe), "localip=" + PrefixText(NetworkOf(p)) + "," + PrefixText(six), "profile=any",
           "enable=yes"}};
}

Command FirewallDelete() {
  return {"netsh", {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(FirewallRule)}};
}

std::string RestoreLine(std::string_view family, std::string_view index, std::string_view weakHostSend,
                        std::string_view forwarding) {
  return std::string(family) + " " + std::string(index) + " weakhostsend=" + std::string(weakHostSend) +
         " forwarding=" + std::string(forwarding);
}

// ---- Weak-host handling.

struct StrongHost::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu

  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // Waits for d or until closed; true when closed.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return closed; });
  }
};

StrongHost::StrongHost(Host& host) : host_(host) {}

StrongHost::~StrongHost() {
  // The process is ending: stop the periodic check, but leave the settings as they are; the record
  // file lets the next switch-on or `cleanup` put them back.
  std::unique_ptr<std::thread> t;
  {
    std::lock_guard lock(mu_);
    if (current_) current_->close();
    t = std::move(ticker_);
  }
  if (t) t->join();
}

void StrongHost::Start(int adapterIndex, std::chrono::milliseconds period) {
  auto signal = std::make_shared<Signal>();
  std::unique_ptr<std::thread> old;
  {
    std::lock_guard lock(mu_);
    if (current_) current_->close();
    old = std::move(ticker_);
    examined_ = {adapterIndex};
    restore_.clear();
    current_ = signal;
  }
  if (old) old->join();
  sync(signal);
  auto t = std::make_unique<std::thread>([this, signal, period] {
    while (!signal->wait(period)) sync(signal);
  });
  std::lock_guard lock(mu_);
  ticker_ = std::move(t);
}

void StrongHost::sync(const std::shared_ptr<Signal>& signal) {
  // Discovery can take a while; it is asked before the lock is taken.
  auto usable = host_.UsableAdapters();
  std::lock_guard lock(mu_);
  if (signal != current_ || !usable) return;
  std::vector<int> fresh;
  for (int idx : *usable) {
    if (std::find(examined_.begin(), examined_.end(), idx) != examined_.end()) continue;
    examined_.push_back(idx);
    fresh.push_back(idx);
  }
  if (fresh.empty()) return;
  auto out = host_.Output(WeakHostQuery(fresh));
  if (!out) {
    log::Printf("warning: could not check the adapters' weak host setting: {}\n", out.error().message);
    return;
  }
  for (std::string_view line : Split(TrimSpace(*out), '\n')) {
    std::vector<std::string> f = fields(line);
    if (f.size() != 4) continue;
    std::string family = ToLower(f[0]);
    if (family != "ipv4" && family != "ipv6") continue;
    if (Error e = host_.Run(WeakHostOff(family, f[1]))) {
      log::Printf("warning: {}\n", e.message);
      continue;
    }
    restore_.push_back(RestoreLine(family, f[1], ToLower(f[2]), ToLower(f[3])));
    log::Printf(
        "note: turned off weak host send and forwarding on adapter {} ({}) while merging; Windows ignores pinned "
        "connections there. Sharing its connection (Mobile Hotspot) pauses until Lanecaster is off.\n",
        f[1], f[0]);
  }
  std::string record;
  for (size_t i = 0; i < restore_.size(); i++) {
    if (i > 0) record += '\n';
    record += restore_[i];
  }
  Error e = host_.CheckRecordFolder(true);
  if (!e) e = WriteFileAtomic(host_.RecordFile(), record);
  if (e) log::Printf("warning: could not record the weak host changes: {}\n", e.message);
}

void StrongHost::putBack(std::span<const std::string> lines) {
  for (const std::string& line : lines) {
    std::vector<std::string> f = fields(line);
    if (f.size() != 4) continue;
    if (!validRestore(f)) continue;
    (void)host_.Run(WeakHostBack(f));
  }
}

void StrongHost::Stop() {
  std::unique_ptr<std::thread> t;
  {
    std::lock_guard lock(mu_);
    if (current_) current_->close();
    current_.reset();
    t = std::move(ticker_);
    putBack(restore_);
    restore_.clear();
    std::error_code ec;
    std::filesystem::remove(host_.RecordFile(), ec);
  }
  // A check that was waiting for the lock finds its signal no longer current and does nothing.
  if (t) t->join();
}

void StrongHost::Restore() {
  // A record in a folder that someone else could have changed is not believed, nor removed.
  if (Error e = host_.CheckRecordFolder(false)) {
    if (!IsNotExist(e)) log::Printf("warning: ignoring the weak host record: {}\n", e.message);
    return;
  }
  auto text = ReadFileLimited(host_.RecordFile(), 1 << 20);
  if (!text) return;
  std::vector<std::string> lines;
  for (std::string_view l : Split(TrimSpace(*text), '\n')) lines.emplace_back(l);
  putBack(lines);
  std::error_code ec;
  std::filesystem::remove(host_.RecordFile(), ec);
}

// ---- configure, delRoutes, CleanupStale.

namespace {

// Whether the adapter shows the address ready for use within about 3 seconds.
bool settleOnce(Host& host, int idx, std::string_view addr) {
  for (int check = 0; check < 12; check++) {
    if (hasAddr(host, idx, addr)) return true;
    host.Sleep(std::chrono::milliseconds(250));
  }
  return false;
}

}  // namespace

Configured Configure(Host& host, StrongHost& strong, std::string_view name, int mtu, const Prefix& p) {
  auto iface = waitIface(host, name, std::chrono::seconds(5));
  if (!iface) return {0, iface.error()};
  int idx = iface->index;
  // Nobody else is on the adapter's link: probing it for a duplicate only delays the addresses,
  // which cannot be bound while tentative. The address check below waits for a usable address
  // either way.
  for (std::string_view family : {"ipv4", "ipv6"}) {
    if (Error e = host.Run(NoDAD(family, idx))) {
      log::Printf("warning: could not turn off duplicate-address detection ({}): {}\n", family, e.message);
    }
  }
  std::string addr = IPText(p.addr);
  Command set = SetAddress(idx, addr, MaskText(p.bits));
  if (Error e = settleAddress(host, idx, name, addr, set, host.Run(set))) return {idx, e};
  strong.Start(idx);
  if (Error e = host.Run(SetMTU4(idx, mtu))) log::Printf("warning: could not set IPv4 MTU: {}\n", e.message);
  // The listener that takes the captured connections receives them on the adapter's networks, so
  // the firewall must let them in there. A rule left by an earlier run is replaced, not doubled.
  if (auto exe = host.ExecutablePath(); !exe) {
    log::Printf("warning: could not allow inbound connections on the adapter: {}\n", exe.error().message);
  } else {
    (void)host.Run(FirewallDelete());
    if (Error e = host.Run(FirewallAdd(*exe, p))) {
      log::Printf("warning: could not allow inbound connections on the adapter: {}\n", e.message);
    }
  }
  for (const Route4& r : Routes4) {
    if (Error e = host.Run(AddRoute4(r.dest, r.mask, idx))) return {idx, e};
  }
  if (Error e = host.Run(AddAddress6(idx))) {
    log::Printf("warning: IPv6 not captured: {}\n", e.message);
    return {idx, {}};
  }
  // IPv6 is routed into the adapter only once its address can take the listener; otherwise the
  // adapter would swallow IPv6 connections that nothing answers.
  std::string addr6(Address6.substr(0, Address6.find('/')));
  if (!settleOnce(host, idx, addr6)) {
    log::Printf("warning: IPv6 not captured: adapter {} did not keep its address {}\n", Quote(name), addr6);
    return {idx, {}};
  }
  if (Error e = host.Run(SetMTU6(idx, mtu))) log::Printf("warning: could not set IPv6 MTU: {}\n", e.message);
  for (std::string_view r : Routes6) {
    if (Error e = host.Run(AddRoute6(r, idx))) log::Printf("warning: IPv6 route {}: {}\n", r, e.message);
  }
  return {idx, {}, true};
}

void DelRoutes(Host& host, StrongHost& strong, int index) {
  for (const Route4& r : Routes4) (void)host.Run(DeleteRoute4(r.dest, r.mask, index));
  for (std::string_view r : Routes6) (void)host.Run(DeleteRoute6(r, index));
  (void)host.Run(FirewallDelete());
  strong.Stop();
}

void CleanupStale(Host& host, StrongHost& strong, std::string_view name) {
  strong.Restore();
  auto ifaces = host.Interfaces();
  if (ifaces) {
    for (const Iface& i : *ifaces) {
      if (i.name == name) return DelRoutes(host, strong, i.index);
    }
  }
  (void)host.Run(FirewallDelete());
}

}  // namespace lc::tun::netsh
