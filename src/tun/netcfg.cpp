#include "tun/netcfg.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/value_text.h"
#include "net/endpoint.h"
#include "platform/run.h"

namespace lc::tun {

namespace {

// Whether the first bits bits of a and b agree (both IPv4).
bool samePrefix(const net::IP& a, const net::IP& b, int bits) {
  for (int i = 0; i < bits; i++) {
    int byte = i / 8, shift = 7 - i % 8;
    if (((a.bytes[byte] >> shift) & 1) != ((b.bytes[byte] >> shift) & 1)) return false;
  }
  return true;
}

bool overlaps(const Prefix& a, const Prefix& b) {
  if (a.addr.family != b.addr.family) return false;
  return samePrefix(a.addr, b.addr, std::max(0, std::min(a.bits, b.bits)));
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string IPText(const net::IP& ip) { return net::ToAddress(ip).to_string(); }

std::string PrefixText(const Prefix& p) { return IPText(p.addr) + "/" + std::to_string(p.bits); }

std::string MaskText(int bits) {
  std::string out;
  for (int i = 0; i < 4; i++) {
    int n = std::clamp(bits - 8 * i, 0, 8);
    if (i > 0) out += '.';
    out += std::to_string((0xff00 >> n) & 0xff);
  }
  return out;
}

std::string CommandText(const Command& c) {
  std::string line = c.program + " ";
  for (size_t i = 0; i < c.args.size(); i++) {
    if (i > 0) line += ' ';
    line += c.args[i];
  }
  return line;
}

Error cmdError(const Command& c, std::string_view output, const Error& cause) {
  std::string text;
  for (size_t i = 0; i < output.size();) {
    if (!isSpace(output[i])) {
      text += output[i++];
      continue;
    }
    while (i < output.size() && isSpace(output[i])) i++;
    if (!text.empty() && i < output.size()) text += ' ';
  }
  if (text.empty()) return WrapAs(CommandText(c) + ": " + cause.message, cause);
  return WrapAs(text + " (" + CommandText(c) + ": " + cause.message + ")", cause);
}

std::vector<Prefix> usedNetsVia(Host& host, std::string_view adapterName) {
  std::vector<Prefix> used;
  auto ifaces = host.Interfaces();
  if (!ifaces) return used;
  for (const Iface& i : *ifaces) {
    if (i.name == adapterName) continue;
    for (const Prefix& p : i.addrs) {
      // Interface addresses are held unmapped, so an IPv4 address in IPv6 form counts as IPv4.
      if (p.addr.family == net::IPv4) used.push_back(p);
    }
  }
  return used;
}

Prefix pickNet(std::span<const Prefix> used) {
  std::optional<Prefix> fallback;
  for (int i = 0; i < 512; i++) {
    Prefix cand;
    cand.addr.bytes[0] = 198;
    cand.addr.bytes[1] = static_cast<uint8_t>(18 + i / 256);
    cand.addr.bytes[2] = static_cast<uint8_t>(i % 256);
    cand.addr.bytes[3] = 1;
    cand.bits = 24;
    bool clash = false, taken = false;
    for (const Prefix& u : used) {
      if (overlaps(cand, u)) clash = true;
      if (u.addr == cand.addr) taken = true;
    }
    if (!clash) return cand;
    if (!taken && !fallback) fallback = cand;
  }
  if (fallback) return *fallback;
  return Prefix{*net::ParseIP("198.18.0.1"), 24};
}

Result<Iface> waitIface(Host& host, std::string_view name, std::chrono::milliseconds limit) {
  auto deadline = host.Now() + limit;
  for (;;) {
    Error last;
    auto ifaces = host.Interfaces();
    if (ifaces) {
      for (Iface& i : *ifaces) {
        if (i.name == name) return std::move(i);
      }
      last = Errorf("no interface named {}", Quote(name));
    } else {
      last = ifaces.error();
    }
    if (host.Now() >= deadline)
      return Fail(WrapAs("adapter " + Quote(name) + " did not appear: " + last.message, last));
    host.Sleep(std::chrono::milliseconds(50));
  }
}

bool hasAddr(Host& host, int index, std::string_view addr) {
  auto ifaces = host.Interfaces();
  if (!ifaces) return false;
  auto listed = [&](const std::vector<Prefix>& list) {
    return std::ranges::any_of(list, [&](const Prefix& p) { return IPText(p.addr) == addr; });
  };
  for (const Iface& i : *ifaces) {
    if (i.index == index) return listed(i.addrs) && !listed(i.unready);
  }
  return false;
}

Error settleAddress(Host& host, int index, std::string_view name, std::string_view addr, const Command& set,
                    Error firstErr) {
  Error last = std::move(firstErr);
  for (int check = 1;; check++) {
    if (hasAddr(host, index, addr)) return Error{};
    if (check == 21) break;
    if (check % 4 == 0) last = host.Run(set);
    host.Sleep(std::chrono::milliseconds(250));
  }
  if (last) return last;
  return MakeError("adapter " + Quote(name) + " did not keep its address " + std::string(addr));
}

Prefix NetworkOf(const Prefix& p) {
  Prefix n = p;
  int size = p.addr.family == net::IPv4 ? 4 : 16;
  for (int i = 0; i < size; i++) {
    int keep = std::clamp(p.bits - 8 * i, 0, 8);
    n.addr.bytes[i] &= static_cast<uint8_t>((0xff00 >> keep) & 0xff);
  }
  return n;
}

Error RunTool(std::string_view program, const Command& c) {
  platform::Captured r = platform::RunCapture(program, c.args, true);
  if (r.err) return cmdError(c, r.output, r.err);
  return Error{};
}

Result<std::string> ToolOutput(std::string_view program, const Command& c) {
  platform::Captured r = platform::RunCapture(program, c.args, false);
  if (r.err) return Fail(cmdError(c, r.output, r.err));
  return std::move(r.output);
}

}  // namespace lc::tun
