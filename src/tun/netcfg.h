#pragma once
// The system's network configuration while routing is on: an address for the virtual adapter that
// clashes with no other adapter, two half-default routes (and their IPv6 pair) that pull every
// destination into it, and undoing all of it when routing stops or after a crash.
//
// Every change is a system tool run as a child process (netsh, route and powershell on Windows,
// ip on Linux). The procedures are portable code over a Host, the small set of questions and
// actions they need from the system, so that their order, retries and warnings are tested with a
// recorded host; netcfg_windows.cpp and netcfg_linux.cpp bind the exported functions to the real
// host and to the procedure of their system.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/ip.h"

namespace lc::tun {

// An address with a prefix length: an interface address with its mask, or a network.
struct Prefix {
  net::IP addr;
  int bits = 0;

  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// "198.18.1.1/24", "fd6e:6d65:7267::1/64".
[[nodiscard]] std::string PrefixText(const Prefix& p);
// The address alone as text.
[[nodiscard]] std::string IPText(const net::IP& ip);
// The dotted IPv4 mask of a length: 24 gives "255.255.255.0".
[[nodiscard]] std::string MaskText(int bits);

// The pool the adapter's address comes from, and its first /24 as the note about it names it.
inline constexpr std::string_view PoolText = "198.18.0.0/15";
inline constexpr std::string_view FirstNetText = "198.18.0.0/24";
// The adapter's IPv6 address.
inline constexpr std::string_view Address6 = "fd6e:6d65:7267::1/64";
// The routes through the adapter, in the order they are added.
struct Route4 {
  std::string_view dest, mask, prefix;
};
inline constexpr Route4 Routes4[] = {{"0.0.0.0", "128.0.0.0", "0.0.0.0/1"}, {"128.0.0.0", "128.0.0.0", "128.0.0.0/1"}};
inline constexpr std::string_view Routes6[] = {"::/1", "8000::/1"};

// A system tool and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;

  friend bool operator==(const Command&, const Command&) = default;
};

// "<program> <args joined by single spaces>".
[[nodiscard]] std::string CommandText(const Command& c);

// The error of a tool that failed: "<output> (<command>: <cause>)" with the output's white space
// collapsed to single spaces and trimmed, or "<command>: <cause>" when there was no output. The
// cause is the process error ("exit status 1", or why the tool could not start); it is kept.
[[nodiscard]] Error cmdError(const Command& c, std::string_view output, const Error& cause);

// Runs the tool c names, found at program, hidden: with standard error collected too (RunTool), or
// its standard output alone (ToolOutput); cmdError on failure. The real hosts of both systems.
[[nodiscard]] Error RunTool(std::string_view program, const Command& c);
[[nodiscard]] Result<std::string> ToolOutput(std::string_view program, const Command& c);

// One interface as the configuration sees it.
struct Iface {
  int index = 0;
  std::string name;
  std::vector<Prefix> addrs;  // every address with its prefix length, IPv4 and IPv6
  // Those of addrs that cannot be used yet or at all: duplicate-address detection still running
  // (tentative), or a duplicate found. A socket cannot be bound to them.
  std::vector<Prefix> unready{};
};

// What the procedures ask of the system. The real one runs tools and reads the interface table;
// tests record the calls and answer from a script. Called from the caller's thread and, on
// Windows, from the weak-host check's thread: an implementation must allow both.
class Host {
 public:
  virtual ~Host() = default;
  // Runs the tool hidden with standard output and standard error collected; cmdError on failure.
  [[nodiscard]] virtual Error Run(const Command& c) = 0;
  // Runs the tool hidden and returns its standard output only; cmdError on failure.
  [[nodiscard]] virtual Result<std::string> Output(const Command& c) = 0;
  // Every interface, whatever its state.
  [[nodiscard]] virtual Result<std::vector<Iface>> Interfaces() = 0;
  // The interface indexes of the adapters that discovery finds usable, in its order.
  [[nodiscard]] virtual Result<std::vector<int>> UsableAdapters() = 0;
  // A kernel setting as text (Linux: the file under /proc/sys named by key), and setting it.
  [[nodiscard]] virtual Result<std::string> ReadSetting(std::string_view key) = 0;
  [[nodiscard]] virtual Error WriteSetting(std::string_view key, std::string_view value) = 0;
  // This executable's full path.
  [[nodiscard]] virtual Result<std::string> ExecutablePath() = 0;
  // The file that records what a running configuration changed, so that a crash can be undone.
  [[nodiscard]] virtual std::filesystem::path RecordFile() = 0;
  // Whether RecordFile's folder may hold it: its lines become arguments of commands run with
  // administrator rights, so on Windows it must be a folder only administrators can change. With
  // create, a missing folder is made. An error says why not (a missing folder, when not creating,
  // is a not-exist error). Nothing to check by default.
  [[nodiscard]] virtual Error CheckRecordFolder(bool /*create*/) { return Error{}; }
  virtual void Sleep(std::chrono::milliseconds d) = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point Now() = 0;
};

// The host of this system.
[[nodiscard]] Host& SystemHost();

// The IPv4 prefixes of every interface except the one named adapterName, in the order found;
// errors while listing give a shorter list.
[[nodiscard]] std::vector<Prefix> usedNets(std::string_view adapterName);
// usedNets over a given host (a separate name, so that usedNets stays one function to pass around).
[[nodiscard]] std::vector<Prefix> usedNetsVia(Host& host, std::string_view adapterName);

// The adapter's prefix: the first /24 of the pool, with its address ending in .1, that overlaps
// none of used; when all overlap, the first whose address nobody holds exactly; else 198.18.0.1/24.
[[nodiscard]] Prefix pickNet(std::span<const Prefix> used);

// The interface named name, looked up every 50 ms for up to limit: "adapter %q did not appear: ...".
[[nodiscard]] Result<Iface> waitIface(Host& host, std::string_view name, std::chrono::milliseconds limit);
// Whether the interface with this index has the address (compared as text) now, ready for use.
[[nodiscard]] bool hasAddr(Host& host, int index, std::string_view addr);

// Checks up to 21 times, 250 ms apart, that the interface carries addr, running set again after the
// 4th, 8th, 12th, 16th and 20th failed check (some adapters drop an address given too early).
// firstErr is the result of the first run of set; the latest run's result is the one returned when
// the address never shows: that error, else "adapter %q did not keep its address %s".
[[nodiscard]] Error settleAddress(Host& host, int index, std::string_view name, std::string_view addr,
                                  const Command& set, Error firstErr);

// The network of a prefix: its address with the host bits cleared.
[[nodiscard]] Prefix NetworkOf(const Prefix& p);

struct Configured {
  int index = 0;  // the adapter's interface index; 0 when it never appeared
  Error err;
  bool v6 = false;  // the adapter has its IPv6 address, ready for use, and IPv6 is routed into it
};

// Gives the adapter named name the prefix p's address, the MTU and the routes that pull all
// traffic into it, and starts the per-system extras (Windows: weak-host handling and the inbound
// firewall allowance). On failure the index is still returned when the adapter was found, and
// delRoutes with it undoes what was done. Needs administrator rights.
[[nodiscard]] Configured configure(std::string_view name, int mtu, const Prefix& p);
// Removes the routes and puts back what configure changed. Never fails; errors are ignored.
void delRoutes(int index);
// Undoes what a run that ended without delRoutes (a crash, a forced exit) left behind.
void CleanupStale();

// ---- The Windows procedure (netsh, route, powershell), portable so that it is tested anywhere.

namespace netsh {

// The command lines, exactly as the tools are given them. idx, mtu and index in decimal.
[[nodiscard]] Command SetAddress(int idx, std::string_view addr, std::string_view mask);
// Duplicate-address detection off for the family ("ipv4", "ipv6"), so that an address given to
// the adapter is usable at once instead of after about a second of probing a link that has no one
// else on it.
[[nodiscard]] Command NoDAD(std::string_view family, int idx);
[[nodiscard]] Command SetMTU4(int idx, int mtu);
[[nodiscard]] Command AddRoute4(std::string_view dest, std::string_view mask, int idx);
[[nodiscard]] Command AddAddress6(int idx);
[[nodiscard]] Command SetMTU6(int idx, int mtu);
[[nodiscard]] Command AddRoute6(std::string_view prefix, int idx);
[[nodiscard]] Command DeleteRoute4(std::string_view dest, std::string_view mask, int idx);
[[nodiscard]] Command DeleteRoute6(std::string_view prefix, int idx);
[[nodiscard]] Command WeakHostOff(std::string_view family, std::string_view index);
// fields: the four fields of a restore line.
[[nodiscard]] Command WeakHostBack(std::span<const std::string> fields);
// The query for the weak-host settings of these adapters (standard output only).
[[nodiscard]] Command WeakHostQuery(std::span<const int> indexes);
// The inbound allowance for this executable on the adapter's networks, and its removal.
inline constexpr std::string_view FirewallRule = "Lanecaster-adapter-inbound";
[[nodiscard]] Command FirewallAdd(std::string_view exe, const Prefix& p);
[[nodiscard]] Command FirewallDelete();

// The name of the weak-host record file, in the program's folder under ProgramData that only
// administrators can change.
inline constexpr std::string_view WeakHostFile = "lanecaster-weakhost.txt";

// The restore line of one changed adapter: "ipv4 12 weakhostsend=enabled forwarding=disabled".
[[nodiscard]] std::string RestoreLine(std::string_view family, std::string_view index, std::string_view weakHostSend,
                                      std::string_view forwarding);

// Weak-host handling: while routing is on, "weak host send" and "forwarding" are turned off on
// every usable adapter (Windows otherwise answers connections pinned to one adapter through
// another), adapters that appear later are examined every 5 seconds, and what was changed is
// written down so that it is put back when routing stops or after a crash.
class StrongHost {
 public:
  explicit StrongHost(Host& host);
  ~StrongHost();
  StrongHost(const StrongHost&) = delete;
  StrongHost& operator=(const StrongHost&) = delete;

  // Seeds the examined set with the adapter's own index, examines the usable adapters once on the
  // caller's thread and then every period on a thread of its own until Stop.
  void Start(int adapterIndex, std::chrono::milliseconds period = std::chrono::seconds(5));
  // Ends the periodic check, puts every changed setting back and removes the record file.
  void Stop();
  // Puts back what a record file left by an earlier run lists, and removes it.
  void Restore();

 private:
  struct Signal;
  void sync(const std::shared_ptr<Signal>& signal);
  void putBack(std::span<const std::string> lines);

  Host& host_;
  std::mutex mu_;  // guards current_, examined_, restore_, ticker_
  std::shared_ptr<Signal> current_;
  std::vector<int> examined_;
  std::vector<std::string> restore_;
  std::unique_ptr<std::thread> ticker_;
};

// configure, delRoutes and CleanupStale of the Windows procedure.
[[nodiscard]] Configured Configure(Host& host, StrongHost& strong, std::string_view name, int mtu, const Prefix& p);
void DelRoutes(Host& host, StrongHost& strong, int index);
void CleanupStale(Host& host, StrongHost& strong, std::string_view name);

}  // namespace netsh

// ---- The Linux procedure (the ip tool and /proc/sys), portable for the same reason.

namespace iproute {

[[nodiscard]] Command SetAddress(std::string_view dev, const Prefix& p);
[[nodiscard]] Command DeleteAddress(std::string_view dev, const Prefix& p);
[[nodiscard]] Command LinkUp(std::string_view dev);
[[nodiscard]] Command SetMTU(std::string_view dev, int mtu);
[[nodiscard]] Command AddRoute4(std::string_view prefix, std::string_view dev);
[[nodiscard]] Command AddAddress6(std::string_view dev);
[[nodiscard]] Command AddRoute6(std::string_view prefix, std::string_view dev);
[[nodiscard]] Command DeleteRoute4(std::string_view prefix, std::string_view dev);
[[nodiscard]] Command DeleteRoute6(std::string_view prefix, std::string_view dev);
// The kernel setting of the interface's reverse-path filter.
[[nodiscard]] std::string RpFilterKey(std::string_view dev);

// The record of a configuration: what CleanupStale needs to undo it.
struct Record {
  std::string name;      // the interface
  std::string address;   // the address given to it, "198.18.0.1/24"
  std::string rpFilter;  // the reverse-path filter's earlier value; empty when not changed
  friend bool operator==(const Record&, const Record&) = default;
};
[[nodiscard]] std::string FormatRecord(const Record& r);
[[nodiscard]] Result<Record> ParseRecord(std::string_view text);

[[nodiscard]] Configured Configure(Host& host, std::string_view name, int mtu, const Prefix& p);
void DelRoutes(Host& host, int index);
void CleanupStale(Host& host, std::string_view name);

}  // namespace iproute

}  // namespace lc::tun
