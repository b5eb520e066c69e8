#include "tun/netcfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace lc::tun {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Prefix P(std::string_view text) {
  size_t slash = text.find('/');
  return Prefix{*net::ParseIP(text.substr(0, slash)), std::stoi(std::string(text.substr(slash + 1)))};
}

using test::CaptureLog;

// A recorded system: every command is written down as its text; commands fail when a scripted
// answer says so; the interface table, the usable adapters and the clock are the test's.
class FakeHost : public Host {
 public:
  // Answers for commands whose text starts with the key: the output and whether it fails.
  struct Answer {
    std::string output;
    bool fail = false;
  };

  Error Run(const Command& c) override {
    Answer a = answer(c);
    if (a.fail) return cmdError(c, a.output, MakeError("exit status 1"));
    return Error{};
  }
  Result<std::string> Output(const Command& c) override {
    Answer a = answer(c);
    if (a.fail) return Fail(cmdError(c, "", MakeError("exit status 1")));
    return a.output;
  }
  Result<std::vector<Iface>> Interfaces() override {
    std::lock_guard lock(mu);
    if (ifacesFn) return ifacesFn();
    return ifaces;
  }
  Result<std::vector<int>> UsableAdapters() override {
    std::lock_guard lock(mu);
    return usable;
  }
  Result<std::string> ReadSetting(std::string_view key) override {
    std::lock_guard lock(mu);
    auto it = settings.find(std::string(key));
    if (it == settings.end()) return Fail(MakeError("no such setting"));
    return it->second;
  }
  Error WriteSetting(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu);
    log.push_back("set " + std::string(key) + "=" + std::string(value));
    settings[std::string(key)] = value;
    return Error{};
  }
  Result<std::string> ExecutablePath() override { return std::string("C:\\Program Files\\Lanecaster\\lanecaster.exe"); }
  std::filesystem::path RecordFile() override { return dir.path() / "record.txt"; }
  Error CheckRecordFolder(bool) override {
    std::lock_guard lock(mu);
    return recordFolder;
  }
  void Sleep(std::chrono::milliseconds d) override {
    std::lock_guard lock(mu);
    now += d;
    slept += d;
  }
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu);
    return now;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
  // The commands run so far whose text starts with prefix.
  int Count(std::string_view prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const std::string& l : log) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::mutex mu;  // guards everything below: the weak-host check runs on a thread of its own
  std::vector<Iface> ifaces;
  std::function<std::vector<Iface>()> ifacesFn;
  std::vector<int> usable;
  std::map<std::string, std::string> settings;
  std::vector<std::pair<std::string, Answer>> answers;
  std::vector<std::string> log;
  std::chrono::steady_clock::time_point now{};
  std::chrono::milliseconds slept{0};
  Error recordFolder;  // what CheckRecordFolder answers
  test::TempDir dir;

 private:
  Answer answer(const Command& c) {
    std::lock_guard lock(mu);
    std::string text = CommandText(c);
    log.push_back(text);
    for (const auto& [prefix, a] : answers) {
      if (text.starts_with(prefix)) return a;
    }
    return {};
  }
};

std::string joined(const Command& c) {
  std::string out = c.program;
  for (const std::string& a : c.args) out += "|" + a;
  return out;
}

// ---- Portable pieces.

TEST(NetcfgText, PrefixesMasksAndCommandErrors) {
  EXPECT_EQ(PrefixText(P("198.18.1.1/24")), "198.18.1.1/24");
  EXPECT_EQ(PrefixText(P("fd6e:6d65:7267::1/64")), "fd6e:6d65:7267::1/64");
  EXPECT_EQ(MaskText(24), "255.255.255.0");
  EXPECT_EQ(MaskText(1), "128.0.0.0");
  EXPECT_EQ(MaskText(0), "0.0.0.0");
  EXPECT_EQ(MaskText(32), "255.255.255.255");
  EXPECT_EQ(PrefixText(NetworkOf(P("198.18.3.1/24"))), "198.18.3.0/24");

  Command c{"netsh", {"interface", "ipv4", "set", "address"}};
  Error cause = MakeError("exit status 1", 5);
  Error withOutput = cmdError(c, "  The object already\r\n  exists.\r\n\r\n", cause);
  EXPECT_EQ(withOutput.message, "The object already exists. (netsh interface ipv4 set address: exit status 1)");
  ASSERT_NE(withOutput.cause, nullptr);
  EXPECT_EQ(withOutput.code, 5);
  EXPECT_EQ(cmdError(c, " \r\n\t", cause).message, "netsh interface ipv4 set address: exit status 1");
}

TEST(NetcfgPickNet, ChoosesTheFirstFreeSlash24) {
  struct Case {
    std::vector<std::string_view> used;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, "198.18.0.1/24"},
      {{"10.0.0.5/8", "192.168.1.2/24"}, "198.18.0.1/24"},
      {{"198.18.0.5/24"}, "198.18.1.1/24"},
      {{"198.18.0.5/24", "198.18.1.200/23"}, "198.18.2.1/24"},
      {{"198.18.0.1/32"}, "198.18.1.1/24"},
      // The whole pool taken by another adapter: the first candidate whose address nobody holds.
      {{"198.18.0.0/15"}, "198.18.0.1/24"},
      {{"198.18.0.0/15", "198.18.0.1/32"}, "198.18.1.1/24"},
      {{"198.18.0.1/15", "198.18.1.1/24"}, "198.18.2.1/24"},
      // Everything overlapping, no .1 taken: the first candidate.
      {{"0.0.0.0/0"}, "198.18.0.1/24"},
  };
  for (const Case& c : cases) {
    std::vector<Prefix> used;
    for (std::string_view u : c.used) used.push_back(P(u));
    SCOPED_TRACE(testing::PrintToString(c.used));
    EXPECT_EQ(PrefixText(pickNet(used)), c.want);
  }
  std::vector<Prefix> all;
  for (int i = 0; i < 512; i++) {
    all.push_back(P("198." + std::to_string(18 + i / 256) + "." + std::to_string(i % 256) + ".1/32"));
  }
  all.push_back(P("198.18.0.0/15"));
  EXPECT_EQ(PrefixText(pickNet(all)), "198.18.0.1/24");
}

TEST(NetcfgUsedNets, OtherAdaptersIPv4Only) {
  FakeHost host;
  host.ifaces = {{7, "Lanecaster", {P("198.18.0.1/24")}},
                 {3, "Wi-Fi", {P("fe80::1/64"), P("192.168.1.20/24"), P("198.18.0.9/16")}},
                 {4, "Ethernet", {P("10.0.0.2/8")}}};
  std::vector<Prefix> used = usedNetsVia(host, "Lanecaster");
  std::vector<std::string> texts;
  for (const Prefix& p : used) texts.push_back(PrefixText(p));
  EXPECT_THAT(texts, ElementsAre("192.168.1.20/24", "198.18.0.9/16", "10.0.0.2/8"));
}

// ---- The Windows procedure.

TEST(NetshCommands, ExactCommandLines) {
  std::string fields[] = {"ipv4", "12", "weakhostsend=enabled", "forwarding=disabled"};
  int indexes[] = {12, 15};
  struct Case {
    Command got;
    std::string_view want;
  };
  const Case cases[] = {
      {netsh::SetAddress(7, "198.18.0.1", "255.255.255.0"),
       "netsh|interface|ipv4|set|address|name=7|source=static|address=198.18.0.1|mask=255.255.255.0|store=active"},
      {netsh::SetMTU4(7, 9000), "netsh|interface|ipv4|set|subinterface|interface=7|mtu=9000|store=active"},
      {netsh::NoDAD("ipv4", 7), "netsh|interface|ipv4|set|interface|interface=7|dadtransmits=0|store=active"},
      {netsh::NoDAD("ipv6", 7), "netsh|interface|ipv6|set|interface|interface=7|dadtransmits=0|store=active"},
      {netsh::AddRoute4("0.0.0.0", "128.0.0.0", 7), "route|add|0.0.0.0|mask|128.0.0.0|0.0.0.0|metric|1|if|7"},
      {netsh::AddAddress6(7), "netsh|interface|ipv6|add|address|interface=7|address=fd6e:6d65:7267::1/64|store=active"},
      {netsh::SetMTU6(7, 1500), "netsh|interface|ipv6|set|subinterface|interface=7|mtu=1500|store=active"},
      {netsh::AddRoute6("8000::/1", 7),
       "netsh|interface|ipv6|add|route|prefix=8000::/1|interface=7|metric=1|store=active"},
      {netsh::DeleteRoute4("128.0.0.0", "128.0.0.0", 7), "route|delete|128.0.0.0|mask|128.0.0.0|0.0.0.0|if|7"},
      {netsh::DeleteRoute6("::/1", 7), "netsh|interface|ipv6|delete|route|prefix=::/1|interface=7|store=active"},
      {netsh::WeakHostOff("ipv6", "12"),
       "netsh|interface|ipv6|set|interface|interface=12|weakhostsend=disabled|forwarding=disabled|store=active"},
      {netsh::WeakHostBack(fields),
       "netsh|interface|ipv4|set|interface|interface=12|weakhostsend=enabled|forwarding=disabled|store=active"},
      {netsh::WeakHostQuery(indexes),
       "powershell|-NoProfile|-NonInteractive|-Command|Get-NetIPInterface -InterfaceIndex 12,15 -ErrorAction "
       "SilentlyContinue | Where-Object { $_.WeakHostSend -eq 'Enabled' -or $_.Forwarding -eq 'Enabled' } | "
       "ForEach-Object { '{0} {1} {2} {3}' -f $_.AddressFamily, $_.InterfaceIndex, $_.WeakHostSend, $_.Forwarding }"},
      {netsh::FirewallAdd("C:\\Program Files\\Lanecaster\\lanecaster.exe", P("198.18.3.1/24")),
       "netsh|advfirewall|firewall|add|rule|name=Lanecaster-adapter-inbound|dir=in|action=allow|program=C:\\Program "
       "Files\\Lanecaster\\lanecaster.exe|localip=198.18.3.0/24,fd6e:6d65:7267::/64|profile=any|enable=yes"},
      {netsh::FirewallDelete(), "netsh|advfirewall|firewall|delete|rule|name=Lanecaster-adapter-inbound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(joined(c.got), c.want);
  }
  EXPECT_EQ(netsh::RestoreLine("ipv4", "12", "enabled", "disabled"),
            "ipv4 12 weakhostsend=enabled forwarding=disabled");
}

class NetshConfigure : public ::testing::Test {
 protected:
  NetshConfigure() {
    host.ifaces = {{7, "Lanecaster", {}}, {3, "Wi-Fi", {P("192.168.1.20/24")}}};
    // Each address shows once it has been set.
    host.ifacesFn = [this] {
      std::vector<Iface> list = host.ifaces;
      auto ran = [&](const std::string& c) { return std::find(host.log.begin(), host.log.end(), c) != host.log.end(); };
      if (addressShows && ran(setAddr)) list[0].addrs.push_back(P("198.18.0.1/24"));
      if (ran(addAddr6)) list[0].addrs.push_back(P("fd6e:6d65:7267::1/64"));
      return list;
    };
  }

  Configured run() { return netsh::Configure(host, strong, "Lanecaster", 9000, P("198.18.0.1/24")); }

  FakeHost host;
  netsh::StrongHost strong{host};
  CaptureLog logged;
  bool addressShows = true;
  const std::string setAddr =
      "netsh interface ipv4 set address name=7 source=static address=198.18.0.1 mask=255.255.255.0 store=active";
  const std::string addAddr6 = "netsh interface ipv6 add address interface=7 address=fd6e:6d65:7267::1/64 store=active";
};

TEST_F(NetshConfigure, RunsEveryStepInOrder) {
  Configured c = run();
  EXPECT_EQ(c.index, 7);
  EXPECT_FALSE(c.err) << c.err.message;
  EXPECT_TRUE(c.v6);
  EXPECT_THAT(host.Log(),
              ElementsAre("netsh interface ipv4 set interface interface=7 dadtransmits=0 store=active",
                          "netsh interface ipv6 set interface interface=7 dadtransmits=0 store=active", setAddr,
                          "netsh interface ipv4 set subinterface interface=7 mtu=9000 store=active",
                          "netsh advfirewall firewall delete rule name=Lanecaster-adapter-inbound",
                          "netsh advfirewall firewall add rule name=Lanecaster-adapter-inbound dir=in action=allow "
                          "program=C:\\Program Files\\Lanecaster\\lanecaster.exe "
                          "localip=198.18.0.0/24,fd6e:6d65:7267::/64 profile=any enable=yes",
                          "route add 0.0.0.0 mask 128.0.0.0 0.0.0.0 metric 1 if 7",
                          "route add 128.0.0.0 mask 128.0.0.0 0.0.0.0 metric 1 if 7", addAddr6,
                          "netsh interface ipv6 set subinterface interface=7 mtu=9000 store=active",
                          "netsh interface ipv6 add route prefix=::/1 interface=7 metric=1 store=active",
                          "netsh interface ipv6 add route prefix=8000::/1 interface=7 metric=1 store=active"));
  EXPECT_EQ(logged.Text(), "");
  strong.Stop();
}

TEST_F(NetshConfigure, AddressGivenAgainAfterEveryFourthFailedCheck) {
  // Never shows: 1 + 5 runs of set-address, 20 waits of 250 ms, then the error.
  addressShows = false;
  Configured c = run();
  EXPECT_EQ(c.index, 7);
  EXPECT_EQ(c.err.message, "adapter \"Lanecaster\" did not keep its address 198.18.0.1");
  EXPECT_EQ(host.Count("netsh interface ipv4 set address"), 6);
  EXPECT_EQ(host.slept, std::chrono::milliseconds(20 * 250));
  EXPECT_FALSE(c.v6);
  EXPECT_EQ(host.Count("route add"), 0);

  // The latest run's error wins when the address never shows.
  FakeHost failing;
  failing.ifaces = {{7, "Lanecaster", {}}};
  failing.answers = {{"netsh interface ipv4 set address", {"Element not found.", true}}};
  netsh::StrongHost strong2{failing};
  Configured f = netsh::Configure(failing, strong2, "Lanecaster", 9000, P("198.18.0.1/24"));
  EXPECT_EQ(f.err.message, "Element not found. (" + setAddr + ": exit status 1)");
}

TEST_F(NetshConfigure, AddressThatShowsLateIsSetTwice) {
  // The address shows from the 6th check on: the run after the 4th failed check is the second.
  int checks = 0;
  host.ifacesFn = [&] {
    std::vector<Iface> list = host.ifaces;
    if (++checks > 6) list[0].addrs.push_back(P("198.18.0.1/24"));
    return list;
  };
  Configured c = run();
  EXPECT_FALSE(c.err) << c.err.message;
  EXPECT_EQ(host.Count("netsh interface ipv4 set address"), 2);
  strong.Stop();
}

// An address is used only once duplicate-address detection is done with it: while it is tentative
// it cannot be bound, so it is checked again, and IPv6 is not routed into the adapter before its
// address is ready.
TEST_F(NetshConfigure, AddressesAreUsedOnlyOnceReady) {
  int checks = 0;
  bool v6Ready = false;
  host.ifacesFn = [&] {
    std::vector<Iface> list = host.ifaces;
    list[0].addrs = {P("198.18.0.1/24"), P("fd6e:6d65:7267::1/64")};
    // The IPv4 address is tentative for its first three checks; the IPv6 address stays so.
    if (++checks <= 3) list[0].unready.push_back(P("198.18.0.1/24"));
    if (!v6Ready) list[0].unready.push_back(P("fd6e:6d65:7267::1/64"));
    return list;
  };
  Configured c = run();
  EXPECT_FALSE(c.err) << c.err.message;
  EXPECT_EQ(host.Count("route add"), 2);
  EXPECT_FALSE(c.v6);
  EXPECT_EQ(host.Count("netsh interface ipv6 add route"), 0);
  EXPECT_EQ(logged.Text(),
            "warning: IPv6 not captured: adapter \"Lanecaster\" did not keep its address fd6e:6d65:7267::1\n");
  strong.Stop();

  // Ready within the wait: IPv6 is routed.
  host.log.clear();
  checks = 100;
  v6Ready = true;
  Configured again = run();
  EXPECT_TRUE(again.v6);
  EXPECT_EQ(host.Count("netsh interface ipv6 add route"), 2);
  strong.Stop();
}

TEST_F(NetshConfigure, AdapterThatNeverAppears) {
  host.ifacesFn = nullptr;
  host.ifaces = {{3, "Wi-Fi", {}}};
  Configured c = run();
  EXPECT_EQ(c.index, 0);
  EXPECT_EQ(c.err.message, "adapter \"Lanecaster\" did not appear: no interface named \"Lanecaster\"");
  EXPECT_GE(host.slept, std::chrono::seconds(5));
  EXPECT_LE(host.slept, std::chrono::milliseconds(5050));
  EXPECT_TRUE(host.Log().empty());
}

TEST_F(NetshConfigure, WarningsAndTheFirstFailingRoute) {
  host.answers = {{"netsh interface ipv4 set subinterface", {"bad mtu", true}},
                  {"netsh interface ipv6 add route prefix=::/1", {"no v6 route", true}}};
  Configured c = run();
  EXPECT_FALSE(c.err);
  EXPECT_EQ(host.Count("netsh interface ipv6 add route"), 2);
  EXPECT_EQ(logged.Text(),
            "warning: could not set IPv4 MTU: bad mtu (netsh interface ipv4 set subinterface interface=7 mtu=9000 "
            "store=active: exit status 1)\n"
            "warning: IPv6 route ::/1: no v6 route (netsh interface ipv6 add route prefix=::/1 interface=7 metric=1 "
            "store=active: exit status 1)\n");
  strong.Stop();

  // Without the IPv6 address nothing else of IPv6 is tried, and IPv4 still routes.
  FakeHost noV6;
  noV6.ifaces = {{7, "Lanecaster", {P("198.18.0.1/24")}}};
  noV6.answers = {{"netsh interface ipv6 add address", {"", true}}};
  netsh::StrongHost s2{noV6};
  CaptureLog log2;
  Configured c2 = netsh::Configure(noV6, s2, "Lanecaster", 9000, P("198.18.0.1/24"));
  EXPECT_FALSE(c2.err);
  EXPECT_EQ(noV6.Count("netsh interface ipv6 add"), 1);
  EXPECT_EQ(noV6.Count("netsh interface ipv6 set subinterface"), 0);
  EXPECT_EQ(noV6.Count("route add"), 2);
  EXPECT_EQ(log2.Text(),
            "warning: IPv6 not captured: netsh interface ipv6 add address interface=7 "
            "address=fd6e:6d65:7267::1/64 store=active: exit status 1\n");
  EXPECT_FALSE(c2.v6);
  s2.Stop();

  // Duplicate-address detection that cannot be turned off is a warning; the check still waits.
  FakeHost noDad;
  noDad.ifaces = {{7, "Lanecaster", {P("198.18.0.1/24")}}};
  noDad.answers = {{"netsh interface ipv6 set interface", {"", true}},
                   {"netsh interface ipv6 add address", {"", true}}};
  netsh::StrongHost s4{noDad};
  CaptureLog log4;
  EXPECT_FALSE(netsh::Configure(noDad, s4, "Lanecaster", 9000, P("198.18.0.1/24")).err);
  EXPECT_THAT(log4.Text(), HasSubstr("warning: could not turn off duplicate-address detection (ipv6): netsh interface "
                                     "ipv6 set interface interface=7 dadtransmits=0 store=active: exit status 1\n"));
  s4.Stop();

  // A route that cannot be added is the error; nothing after it runs.
  FakeHost noRoute;
  noRoute.ifaces = {{7, "Lanecaster", {P("198.18.0.1/24")}}};
  noRoute.answers = {{"route add 128.0.0.0", {"The route addition failed.", true}}};
  netsh::StrongHost s3{noRoute};
  Configured c3 = netsh::Configure(noRoute, s3, "Lanecaster", 9000, P("198.18.0.1/24"));
  EXPECT_EQ(c3.index, 7);
  EXPECT_EQ(c3.err.message,
            "The route addition failed. (route add 128.0.0.0 mask 128.0.0.0 0.0.0.0 metric 1 if 7: exit status 1)");
  EXPECT_EQ(noRoute.Log().back(), "route add 128.0.0.0 mask 128.0.0.0 0.0.0.0 metric 1 if 7");
  s3.Stop();
}

// ---- Weak-host handling.

class StrongHostTest : public ::testing::Test {
 protected:
  std::string record() {
    auto r = ReadFile(host.RecordFile());
    return r ? *r : "<none>";
  }
  FakeHost host;
  CaptureLog logged;
};

TEST_F(StrongHostTest, TurnsOffEnabledSettingsAndPutsThemBack) {
  host.usable = {7, 12, 15, 16};
  host.answers = {{"powershell",
                   {"IPv4 12 Enabled Disabled\r\nIPv6 12 Enabled Enabled\r\nWARNING: something\r\nIPv4 15 Disabled\r\n"
                    "IPv4 16 Disabled Enabled\r\nIPX 15 Enabled Enabled\r\n",
                    false}},
                  {"netsh interface ipv4 set interface interface=16", {"Access is denied.", true}}};
  netsh::StrongHost strong(host);
  strong.Start(7, std::chrono::hours(1));
  std::vector<std::string> cmds = host.Log();
  ASSERT_EQ(cmds.size(), 4u);
  // The adapter's own index is never examined.
  EXPECT_THAT(cmds[0], HasSubstr("Get-NetIPInterface -InterfaceIndex 12,15,16 -ErrorAction"));
  EXPECT_EQ(cmds[1],
            "netsh interface ipv4 set interface interface=12 weakhostsend=disabled forwarding=disabled store=active");
  EXPECT_EQ(cmds[2],
            "netsh interface ipv6 set interface interface=12 weakhostsend=disabled forwarding=disabled store=active");
  EXPECT_EQ(record(),
            "ipv4 12 weakhostsend=enabled forwarding=disabled\nipv6 12 weakhostsend=enabled forwarding=enabled");
  EXPECT_EQ(logged.Text(),
            "note: turned off weak host send and forwarding on adapter 12 (IPv4) while merging; Windows ignores "
            "pinned connections there. Sharing its connection (Mobile Hotspot) pauses until Lanecaster is off.\n"
            "note: turned off weak host send and forwarding on adapter 12 (IPv6) while merging; Windows ignores "
            "pinned connections there. Sharing its connection (Mobile Hotspot) pauses until Lanecaster is off.\n"
            "warning: Access is denied. (netsh interface ipv4 set interface interface=16 weakhostsend=disabled "
            "forwarding=disabled store=active: exit status 1)\n");

  host.log.clear();
  strong.Stop();
  EXPECT_THAT(host.Log(),
              ElementsAre("netsh interface ipv4 set interface interface=12 weakhostsend=enabled forwarding=disabled "
                          "store=active",
                          "netsh interface ipv6 set interface interface=12 weakhostsend=enabled forwarding=enabled "
                          "store=active"));
  EXPECT_EQ(record(), "<none>");
}

TEST_F(StrongHostTest, ExaminesNewAdaptersOnlyOnce) {
  host.usable = {7};
  host.answers = {{"powershell", {"", false}}};
  netsh::StrongHost strong(host);
  strong.Start(7, std::chrono::milliseconds(5));
  EXPECT_EQ(host.Count("powershell"), 0);  // nothing but the adapter itself
  EXPECT_EQ(record(), "<none>");
  {
    std::lock_guard lock(host.mu);
    host.usable = {7, 21};
  }
  for (int i = 0; i < 400 && host.Count("powershell") == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host.Count("powershell"), 1);
  EXPECT_EQ(host.Count("powershell -NoProfile -NonInteractive -Command Get-NetIPInterface -InterfaceIndex 21 "), 1);
  // The query ran, so the record exists, empty: nothing needed changing.
  EXPECT_EQ(record(), "");
  strong.Stop();
  int after = static_cast<int>(host.Log().size());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(static_cast<int>(host.Log().size()), after);
}

TEST_F(StrongHostTest, QueryFailureIsAWarning) {
  host.usable = {3};
  host.answers = {{"powershell", {"", true}}};
  netsh::StrongHost strong(host);
  strong.Start(7, std::chrono::hours(1));
  EXPECT_THAT(logged.Text(), HasSubstr("warning: could not check the adapters' weak host setting: powershell "));
  strong.Stop();
}

// The record's lines become arguments of commands run with administrator rights: in a folder that
// is not the administrators' own it is neither written nor believed.
TEST_F(StrongHostTest, ARecordFolderOthersCanChangeIsNotUsed) {
  host.usable = {7, 12};
  host.answers = {{"powershell", {"IPv4 12 Enabled Disabled\r\n", false}}};
  host.recordFolder = MakeError("C:\\ProgramData\\Lanecaster: PC\\alice can change it");
  netsh::StrongHost strong(host);
  strong.Start(7, std::chrono::hours(1));
  EXPECT_EQ(record(), "<none>");
  EXPECT_THAT(logged.Text(), HasSubstr("warning: could not record the weak host changes: C:\\ProgramData\\Lanecaster: "
                                       "PC\\alice can change it\n"));
  strong.Stop();

  // A record found there is left alone: nothing is put back from it.
  ASSERT_FALSE(WriteFileAtomic(host.RecordFile(), "ipv4 12 weakhostsend=enabled forwarding=disabled"));
  host.log.clear();
  strong.Restore();
  EXPECT_EQ(host.Count("netsh"), 0);
  EXPECT_EQ(record(), "ipv4 12 weakhostsend=enabled forwarding=disabled");
  EXPECT_THAT(logged.Text(), HasSubstr("warning: ignoring the weak host record: C:\\ProgramData\\Lanecaster: PC\\alice "
                                       "can change it\n"));
}

TEST_F(StrongHostTest, CleanupStaleRestoresTheRecordAndRemovesLeftovers) {
  // Lines other than the ones this program writes are not put back.
  ASSERT_FALSE(WriteFileAtomic(host.RecordFile(),
                               "ipv4 12 weakhostsend=enabled forwarding=disabled\n"
                               "ipv4 12 metric=5 forwarding=enabled\n"
                               "ipv6 x weakhostsend=enabled forwarding=enabled\n"
                               "ipv6 9 weakhostsend=disabled forwarding=enabled\n"));
  host.ifaces = {{3, "Wi-Fi", {}}, {7, "Lanecaster", {}}};
  netsh::StrongHost strong(host);
  netsh::CleanupStale(host, strong, "Lanecaster");
  EXPECT_THAT(host.Log(),
              ElementsAre("netsh interface ipv4 set interface interface=12 weakhostsend=enabled forwarding=disabled "
                          "store=active",
                          "netsh interface ipv6 set interface interface=9 weakhostsend=disabled forwarding=enabled "
                          "store=active",
                          "route delete 0.0.0.0 mask 128.0.0.0 0.0.0.0 if 7",
                          "route delete 128.0.0.0 mask 128.0.0.0 0.0.0.0 if 7",
                          "netsh interface ipv6 delete route prefix=::/1 interface=7 store=active",
                          "netsh interface ipv6 delete route prefix=8000::/1 interface=7 store=active",
                          "netsh advfirewall firewall delete rule name=Lanecaster-adapter-inbound"));
  EXPECT_EQ(record(), "<none>");

  // No leftover adapter: only the firewall rule goes.
  host.log.clear();
  host.ifaces = {{3, "Wi-Fi", {}}};
  netsh::CleanupStale(host, strong, "Lanecaster");
  EXPECT_THAT(host.Log(), ElementsAre("netsh advfirewall firewall delete rule name=Lanecaster-adapter-inbound"));
}

// ---- The Linux procedure.

TEST(IprouteCommands, ExactCommandLines) {
  struct Case {
    Command got;
    std::string_view want;
  };
  const Case cases[] = {
      {iproute::SetAddress("Lanecaster", P("198.18.0.1/24")), "ip|-4|address|replace|198.18.0.1/24|dev|Lanecaster"},
      {iproute::DeleteAddress("Lanecaster", P("198.18.0.1/24")), "ip|-4|address|delete|198.18.0.1/24|dev|Lanecaster"},
      {iproute::LinkUp("Lanecaster"), "ip|link|set|dev|Lanecaster|up"},
      {iproute::SetMTU("Lanecaster", 9000), "ip|link|set|dev|Lanecaster|mtu|9000"},
      {iproute::AddRoute4("0.0.0.0/1", "Lanecaster"), "ip|-4|route|add|0.0.0.0/1|dev|Lanecaster|metric|1"},
      {iproute::AddAddress6("Lanecaster"), "ip|-6|address|add|fd6e:6d65:7267::1/64|dev|Lanecaster|nodad"},
      {iproute::AddRoute6("8000::/1", "Lanecaster"), "ip|-6|route|add|8000::/1|dev|Lanecaster|metric|1"},
      {iproute::DeleteRoute4("128.0.0.0/1", "Lanecaster"), "ip|-4|route|delete|128.0.0.0/1|dev|Lanecaster|metric|1"},
      {iproute::DeleteRoute6("::/1", "Lanecaster"), "ip|-6|route|delete|::/1|dev|Lanecaster|metric|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(joined(c.got), c.want);
  }
}

TEST(IprouteRecord, RoundTripAndRejects) {
  iproute::Record r{"Lanecaster", "198.18.0.1/24", "1"};
  EXPECT_EQ(iproute::FormatRecord(r), "interface Lanecaster\naddress 198.18.0.1/24\nrp_filter 1\n");
  auto back = iproute::ParseRecord(iproute::FormatRecord(r));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
  struct Case {
    std::string_view text, err;
  };
  const Case bad[] = {
      {"interface ../../../../etc\naddress 198.18.0.1/24\n", "bad interface name \"../../../../etc\""},
      {"interface a/b\n", "bad interface name"},
      {"interface Lanecaster\naddress 198.18.0.1/99\n", "bad address \"198.18.0.1/99\""},
      {"interface Lanecaster\nrp_filter 7\n", "bad rp_filter value \"7\""},
      {"address 198.18.0.1/24\n", "no interface line"},
      {"interface Lanecaster\nroute 1\n", "unknown line \"route 1\""},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    auto got = iproute::ParseRecord(c.text);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, HasSubstr(c.err));
  }
}

class IprouteConfigure : public ::testing::Test {
 protected:
  IprouteConfigure() {
    host.ifaces = {{9, "Lanecaster", {P("198.18.0.1/24")}}, {2, "eth0", {P("10.0.0.2/24")}}};
    host.settings["net/ipv4/conf/Lanecaster/rp_filter"] = "1\n";
  }
  FakeHost host;
  CaptureLog logged;
};

TEST_F(IprouteConfigure, RunsEveryStepInOrderAndRecordsIt) {
  Configured c = iproute::Configure(host, "Lanecaster", 9000, P("198.18.0.1/24"));
  EXPECT_EQ(c.index, 9);
  EXPECT_FALSE(c.err) << c.err.message;
  EXPECT_THAT(
      host.Log(),
      ElementsAre("ip -4 address replace 198.18.0.1/24 dev Lanecaster", "ip link set dev Lanecaster up",
                  "ip link set dev Lanecaster mtu 9000", "set net/ipv4/conf/Lanecaster/rp_filter=2",
                  "ip -4 route add 0.0.0.0/1 dev Lanecaster metric 1",
                  "ip -4 route add 128.0.0.0/1 dev Lanecaster metric 1",
                  "ip -6 address add fd6e:6d65:7267::1/64 dev Lanecaster nodad",
                  "ip -6 route add ::/1 dev Lanecaster metric 1", "ip -6 route add 8000::/1 dev Lanecaster metric 1"));
  auto rec = ReadFile(host.RecordFile());
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, "interface Lanecaster\naddress 198.18.0.1/24\nrp_filter 1\n");
  EXPECT_EQ(logged.Text(), "");

  host.log.clear();
  iproute::DelRoutes(host, 9);
  EXPECT_THAT(host.Log(), ElementsAre("ip -4 route delete 0.0.0.0/1 dev Lanecaster metric 1",
                                      "ip -4 route delete 128.0.0.0/1 dev Lanecaster metric 1",
                                      "ip -6 route delete ::/1 dev Lanecaster metric 1",
                                      "ip -6 route delete 8000::/1 dev Lanecaster metric 1",
                                      "set net/ipv4/conf/Lanecaster/rp_filter=1"));
  EXPECT_FALSE(std::filesystem::exists(host.RecordFile()));
}

TEST_F(IprouteConfigure, FailuresAndWarnings) {
  host.answers = {{"ip -6 address add", {"RTNETLINK answers: Permission denied", true}},
                  {"ip link set dev Lanecaster mtu", {"Error: mtu greater than device maximum.", true}}};
  Configured c = iproute::Configure(host, "Lanecaster", 70000, P("198.18.0.1/24"));
  EXPECT_FALSE(c.err);
  EXPECT_EQ(host.Count("ip -6"), 1);
  EXPECT_EQ(logged.Text(),
            "warning: could not set the adapter's MTU: Error: mtu greater than device maximum. (ip link set dev "
            "Lanecaster mtu 70000: exit status 1)\n"
            "warning: IPv6 not captured: RTNETLINK answers: Permission denied (ip -6 address add "
            "fd6e:6d65:7267::1/64 dev Lanecaster nodad: exit status 1)\n");

  FakeHost h2;
  h2.ifaces = host.ifaces;
  h2.answers = {{"ip -4 route add 0.0.0.0/1", {"RTNETLINK answers: File exists", true}}};
  Configured c2 = iproute::Configure(h2, "Lanecaster", 9000, P("198.18.0.1/24"));
  EXPECT_EQ(c2.index, 9);
  EXPECT_EQ(c2.err.message,
            "RTNETLINK answers: File exists (ip -4 route add 0.0.0.0/1 dev Lanecaster metric 1: exit status 1)");
  EXPECT_EQ(h2.Log().back(), "ip -4 route add 0.0.0.0/1 dev Lanecaster metric 1");
}

TEST_F(IprouteConfigure, CleanupStaleUndoesAPersistentLeftover) {
  ASSERT_FALSE(WriteFileAtomic(host.RecordFile(), "interface Lanecaster\naddress 198.18.4.1/24\nrp_filter 0\n"));
  iproute::CleanupStale(host, "Lanecaster");
  EXPECT_THAT(host.Log(), ElementsAre("ip -4 address delete 198.18.4.1/24 dev Lanecaster",
                                      "ip -4 route delete 0.0.0.0/1 dev Lanecaster metric 1",
                                      "ip -4 route delete 128.0.0.0/1 dev Lanecaster metric 1",
                                      "ip -6 route delete ::/1 dev Lanecaster metric 1",
                                      "ip -6 route delete 8000::/1 dev Lanecaster metric 1",
                                      "set net/ipv4/conf/Lanecaster/rp_filter=0"));
  EXPECT_FALSE(std::filesystem::exists(host.RecordFile()));

  // The interface went with the crashed process: only the record goes.
  host.log.clear();
  host.ifaces = {{2, "eth0", {}}};
  ASSERT_FALSE(WriteFileAtomic(host.RecordFile(), "interface Lanecaster\naddress 198.18.4.1/24\n"));
  iproute::CleanupStale(host, "Lanecaster");
  EXPECT_TRUE(host.Log().empty());
  EXPECT_FALSE(std::filesystem::exists(host.RecordFile()));
}

}  // namespace
}  // namespace lc::tun
