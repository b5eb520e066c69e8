// The Linux configuration: the ip tool for the address, the link and the routes, and the
// interface's reverse-path filter under /proc/sys. A record file written before the first change
// names the interface, its address and the filter's earlier value, so that `cleanup` can undo a
// crashed run. Usually the kernel has done that already: the tun interface goes away with the
// process that held it, taking its addresses and routes along; a persistent interface stays, and
// its routes would keep pulling all traffic into a device nobody reads.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value_text.h"
#include "tun/netcfg.h"

namespace lc::tun::iproute {

namespace {

// Interface names as the kernel allows them: up to 15 bytes, no slash, no white space, not "." or
// "..". The name becomes part of a /proc path, so a record file must not smuggle in anything else.
bool validName(std::string_view n) {
  return !n.empty() && n.size() <= 15 && n != "." && n != ".." && std::none_of(n.begin(), n.end(), [](char c) {
    return c == '/' || std::isspace(static_cast<unsigned char>(c));
  });
}

// An IPv4 prefix length: 0 to 32 in decimal.
bool allDigitsBits(std::string_view s) {
  if (s.empty() || s.size() > 2 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(s)) <= 32;
}

std::optional<Iface> findIface(Host& host, auto match) {
  auto ifaces = host.Interfaces();
  if (!ifaces) return std::nullopt;
  for (Iface& i : *ifaces) {
    if (match(i)) return std::move(i);
  }
  return std::nullopt;
}

std::optional<Record> readRecord(Host& host) {
  auto text = ReadFileLimited(host.RecordFile(), 1 << 16);
  if (!text) return std::nullopt;
  auto r = ParseRecord(*text);
  if (!r) {
    log::Printf("warning: ignoring {}: {}\n", PathToUtf8(host.RecordFile()), r.error().message);
    return std::nullopt;
  }
  return *r;
}

void removeRecord(Host& host) {
  std::error_code ec;
  std::filesystem::remove(host.RecordFile(), ec);
}

}  // namespace

Command SetAddress(std::string_view dev, const Prefix& p) {
  // "replace" so that giving the address again, as the address check may, is not an error.
  return {"ip", {"-4", "address", "replace", PrefixText(p), "dev", std::string(dev)}};
}

Command DeleteAddress(std::string_view dev, const Prefix& p) {
  return {"ip", {"-4", "address", "delete", PrefixText(p), "dev", std::string(dev)}};
}

Command LinkUp(std::string_view dev) { return {"ip", {"link", "set", "dev", std::string(dev), "up"}}; }

Command SetMTU(std::string_view dev, int mtu) {
  return {"ip", {"link", "set", "dev", std::string(dev), "mtu", std::to_string(mtu)}};
}

Command AddRoute4(std::string_view prefix, std::string_view dev) {
  return {"ip", {"-4", "route", "add", std::string(prefix), "dev", std::string(dev), "metric", "1"}};
}

Command AddAddress6(std::string_view dev) {
  // nodad: usable at once, without waiting for duplicate-address detection.
  return {"ip", {"-6", "address", "add", std::string(Address6), "dev", std::string(dev), "nodad"}};
}

Command AddRoute6(std::string_view prefix, std::string_view dev) {
  return {"ip", {"-6", "route", "add", std::string(prefix), "dev", std::string(dev), "metric", "1"}};
}

Command DeleteRoute4(std::string_view prefix, std::string_view dev) {
  return {"ip", {"-4", "route", "delete", std::string(prefix), "dev", std::string(dev), "metric", "1"}};
}

Command DeleteRoute6(std::string_view prefix, std::string_view dev) {
  return {"ip", {"-6", "route", "delete", std::string(prefix), "dev", std::string(dev), "metric", "1"}};
}

std::string RpFilterKey(std::string_view dev) { return "net/ipv4/conf/" + std::string(dev) + "/rp_filter"; }

std::string FormatRecord(const Record& r) {
  std::string out = "interface " + r.name + "\naddress " + r.address + "\n";
  if (!r.rpFilter.empty()) out += "rp_filter " + r.rpFilter + "\n";
  return out;
}

Result<Record> ParseRecord(std::string_view text) {
  Record r;
  for (std::string_view line : Split(TrimSpace(text), '\n')) {
    line = TrimSpace(line);
    size_t sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? std::string_view{} : TrimSpace(line.substr(sp + 1));
    if (key == "interface") {
      if (!validName(value)) return Fail(MakeError("bad interface name " + Quote(value)));
      r.name = value;
    } else if (key == "address") {
      size_t slash = value.find('/');
      auto ip = net::ParseIP(value.substr(0, slash));
      if (slash == std::string_view::npos || !ip || ip->family != net::IPv4 ||
          !allDigitsBits(value.substr(slash + 1))) {
        return Fail(MakeError("bad address " + Quote(value)));
      }
      r.address = value;
    } else if (key == "rp_filter") {
      if (value != "0" && value != "1" && value != "2") return Fail(MakeError("bad rp_filter value " + Quote(value)));
      r.rpFilter = value;
    } else {
      return Fail(MakeError("unknown line " + Quote(line)));
    }
  }
  if (r.name.empty()) return Fail(MakeError("no interface line"));
  return r;
}

Configured Configure(Host& host, std::string_view name, int mtu, const Prefix& p) {
  auto iface = waitIface(host, name, std::chrono::seconds(5));
  if (!iface) return {0, iface.error()};
  int idx = iface->index;
  std::string dev(name);

  // Written down before anything changes, so that a crash at any later step can be undone.
  Record rec{dev, PrefixText(p), ""};
  if (auto old = host.ReadSetting(RpFilterKey(dev))) {
    std::string_view v = TrimSpace(*old);
    if (v == "0" || v == "1" || v == "2") rec.rpFilter = v;
  }
  Error recErr = MakeDirs(host.RecordFile().parent_path());
  if (!recErr) recErr = WriteFileAtomic(host.RecordFile(), FormatRecord(rec));
  if (recErr) log::Printf("warning: could not record the network changes: {}\n", recErr.message);

  Command set = SetAddress(dev, p);
  if (Error e = settleAddress(host, idx, name, IPText(p.addr), set, host.Run(set))) return {idx, e};
  if (Error e = host.Run(LinkUp(dev))) return {idx, e};
  if (Error e = host.Run(SetMTU(dev, mtu))) log::Printf("warning: could not set the adapter's MTU: {}\n", e.message);
  // Replies to the captured flows enter the adapter from addresses that are routed elsewhere by
  // the kernel's own table; a strict reverse-path filter would drop them. Loose (2) only asks that
  // the source be routable at all.
  if (Error e = host.WriteSetting(RpFilterKey(dev), "2")) {
    log::Printf("warning: could not set loose reverse-path filtering on {}: {}\n", dev, e.message);
  }
  // Unlike Windows, Linux has no per-adapter "weak host" setting to turn off: a socket bound to an
  // address or a device leaves through its own device.
  for (const Route4& r : Routes4) {
    if (Error e = host.Run(AddRoute4(r.prefix, dev))) return {idx, e};
  }
  if (Error e = host.Run(AddAddress6(dev))) {
    log::Printf("warning: IPv6 not captured: {}\n", e.message);
    return {idx, {}};
  }
  for (std::string_view r : Routes6) {
    if (Error e = host.Run(AddRoute6(r, dev))) log::Printf("warning: IPv6 route {}: {}\n", r, e.message);
  }
  // nodad: the address is usable at once.
  return {idx, {}, true};
}

void DelRoutes(Host& host, int index) {
  std::optional<Iface> iface = findIface(host, [&](const Iface& i) { return i.index == index; });
  if (iface) {
    for (const Route4& r : Routes4) (void)host.Run(DeleteRoute4(r.prefix, iface->name));
    for (std::string_view r : Routes6) (void)host.Run(DeleteRoute6(r, iface->name));
    std::optional<Record> rec = readRecord(host);
    if (rec && rec->name == iface->name && !rec->rpFilter.empty()) {
      (void)host.WriteSetting(RpFilterKey(iface->name), rec->rpFilter);
    }
  }
  // Without the interface there is nothing left: its addresses and routes went with it.
  removeRecord(host);
}

void CleanupStale(Host& host, std::string_view name) {
  std::optional<Record> rec = readRecord(host);
  std::optional<Iface> iface = findIface(host, [&](const Iface& i) { return i.name == name; });
  if (!iface) return removeRecord(host);
  // A persistent interface outlived the run: it keeps its address as well as its routes.
  if (rec && rec->name == iface->name) {
    size_t slash = rec->address.find('/');
    Prefix p{*net::ParseIP(std::string_view(rec->address).substr(0, slash)), std::stoi(rec->address.substr(slash + 1))};
    (void)host.Run(DeleteAddress(iface->name, p));
  }
  DelRoutes(host, iface->index);
}

}  // namespace lc::tun::iproute
