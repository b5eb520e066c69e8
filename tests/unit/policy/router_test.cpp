#include "policy/router.h"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace lc::policy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t MB = 1 << 20;

dial::Flow tcpFlow(uint16_t srcPort, std::string_view dst = "93.184.216.34", uint16_t dstPort = 443) {
  dial::Flow f;
  f.SrcIP = *net::ParseIP("198.18.0.2");
  f.SrcPort = srcPort;
  f.DstIP = *net::ParseIP(dst);
  f.DstPort = dstPort;
  return f;
}

// A router over a rules file in a temporary folder, a registry with a ledger on a wall clock the
// test sets, a process table by source port and a log the test reads. Nothing runs on its own.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    shaping::RegistryOptions o;
    o.now = steady.Func();
    meters = std::make_shared<shaping::AppRegistry>(std::move(o));
    ledger = std::make_shared<usage::Ledger>(dir.path() / "usage.json", [t = wall] { return *t; });
    meters->SetLedger(ledger);
  }

  void write(std::string_view text) { std::ofstream(PathFromUtf8(path), std::ios::binary) << text; }

  std::shared_ptr<Router> open() {
    RouterOptions o;
    o.path = path;
    o.logf = [this](std::string_view line) {
      std::lock_guard lock(linesMu);  // routes may log from several threads
      lines.emplace_back(line);
    };
    o.meters = meters;
    o.lookup = [this](bool tcp, const net::IP& addr, uint16_t port) -> std::optional<procmap::Proc> {
      lookups.push_back({tcp, addr, port});
      auto it = procs.find(port);
      if (it == procs.end()) return std::nullopt;
      return it->second;
    };
    o.now = steady.Func();
    Result<std::shared_ptr<Router>> r = Router::Open(std::move(o));
    EXPECT_TRUE(r) << r.error().message;
    lines.clear();
    return r ? *r : nullptr;
  }

  struct Lookup {
    bool tcp;
    net::IP addr;
    uint16_t port;
  };

  test::TempDir dir;
  std::string path = PathToUtf8(dir.path() / "rules.json");
  FakeClock steady;
  std::shared_ptr<Time> wall = std::make_shared<Time>(FromLocal(2025, 3, 31, 12));
  std::shared_ptr<shaping::AppRegistry> meters;
  std::shared_ptr<usage::Ledger> ledger;
  std::map<uint16_t, procmap::Proc> procs;  // by source port
  std::vector<Lookup> lookups;
  std::mutex linesMu;
  std::vector<std::string> lines;
};

double rate(const shaping::LimiterRef& ref) {
  shaping::LimiterPtr l = ref.load();
  return l ? l->Rate() : 0;
}

TEST_F(RouterTest, OpenLogsTheRuleCountAndRefusesABadFile) {
  RouterOptions o;
  o.path = path;
  o.logf = [this](std::string_view line) { lines.emplace_back(line); };
  o.meters = meters;
  o.lookup = [](bool, const net::IP&, uint16_t) { return std::optional<procmap::Proc>(); };
  Result<std::shared_ptr<Router>> missing = Router::Open(o);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ((*missing)->Current()->Len(), 0u);
  EXPECT_THAT(lines, ElementsAre("per-app routing: 0 rule(s) from " + path + "\n"));

  write(R"({"rules": [{"exe": "a.exe", "adapter": "Wi-Fi"}, {"exe": "b.exe", "adapter": "merge"}]})");
  ASSERT_TRUE(Router::Open(o));
  EXPECT_EQ(lines.back(), "per-app routing: 2 rule(s) from " + path + "\n");

  write(R"({"rules": [{"exe": "a.exe"}]})");
  Result<std::shared_ptr<Router>> bad = Router::Open(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "rule 1 (a.exe): give \"adapter\" (one adapter, or \"merge\") or \"balance\" (a list)");
}

TEST_F(RouterTest, UnidentifiedFlowGetsOnlyTheUnidentifiedMeter) {
  write(R"({"rules": [{"exe": "app.exe", "adapter": "Wi-Fi", "limit_down_mbit": 1}]})");
  auto r = open();
  dial::Flow f = tcpFlow(5000);
  f.Network = dial::Network::UDP;
  f.SrcIP = *net::ParseIP("::ffff:198.18.0.2");  // handed over IPv4-mapped
  dial::Route route = r->Route(f);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_FALSE(lookups[0].tcp);
  EXPECT_EQ(lookups[0].addr, *net::ParseIP("198.18.0.2"));
  EXPECT_EQ(lookups[0].addr.family, net::IPv4);
  EXPECT_EQ(lookups[0].port, 5000);
  ASSERT_TRUE(route.Meter);
  EXPECT_EQ(route.Meter->Exe, "");
  EXPECT_EQ(route.Meter->Name, "(unidentified)");
  EXPECT_TRUE(route.Adapter.empty() && route.Pool.empty() && route.Deny.empty());
  EXPECT_EQ(route.Meter->limIn.load(), nullptr);
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(RouterTest, PinnedRuleWithDefaultBackups) {
  write(R"({"rules": [{"exe": "app.exe", "adapter": "Wi-Fi", "failover": ["default", "Ethernet"],
                       "on_down": "merge"}]})");
  procs[5000] = {42, "C:\\Apps\\app.exe"};
  auto r = open();

  dial::Route plain = r->Route(tcpFlow(5000));
  EXPECT_EQ(plain.Adapter, "Wi-Fi");
  EXPECT_THAT(plain.Failover, ElementsAre("Ethernet"));  // no default adapter, no automatic one
  EXPECT_EQ(plain.OnDown, dial::OnDown::Merge);
  EXPECT_EQ(plain.Meter->Exe, "C:\\Apps\\app.exe");

  int asked = 0;
  r->SetAuto([&] {
    asked++;
    return std::string("Cellular");
  });
  dial::Route withAuto = r->Route(tcpFlow(5000));
  EXPECT_THAT(withAuto.Failover, ElementsAre("Cellular", "Ethernet"));
  EXPECT_EQ(asked, 1);

  r->SetAuto([] { return std::string("wi-fi"); });  // the pinned adapter itself: dropped
  EXPECT_THAT(r->Route(tcpFlow(5000)).Failover, ElementsAre("Ethernet"));

  // A default adapter in the file wins; the automatic one is not asked.
  write(R"({"default_adapter": " LTE ", "rules": [{"exe": "app.exe", "adapter": "Wi-Fi",
            "failover": ["default", "Ethernet"]}]})");
  r->Watch();
  asked = 0;
  r->SetAuto([&] {
    asked++;
    return std::string("Cellular");
  });
  dial::Route fileDefault = r->Route(tcpFlow(5000));
  EXPECT_THAT(fileDefault.Failover, ElementsAre("LTE", "Ethernet"));
  EXPECT_EQ(fileDefault.OnDown, dial::OnDown::Refuse);
  EXPECT_EQ(asked, 0);
}

TEST_F(RouterTest, MergeRules) {
  write(R"({"rules": [
    {"exe": "plain.exe", "adapter": "merge"},
    {"exe": "fast.exe", "adapter": "merge", "fastest": true},
    {"exe": "dns.exe", "adapter": "merge", "dns": ["1.1.1.1", "::ffff:9.9.9.9"]},
    {"exe": "capped.exe", "adapter": "merge", "cap_gb": 0.5},
    {"exe": "shout.exe", "adapter": "MERGE", "fastest": true}]})");
  procs[1] = {1, "C:\\plain.exe"};
  procs[2] = {2, "C:\\fast.exe"};
  procs[3] = {3, "C:\\dns.exe"};
  procs[4] = {4, "C:\\capped.exe"};
  procs[5] = {5, "C:\\shout.exe"};
  ledger->AddApp("C:\\capped.exe", "capped.exe", "Wi-Fi", 600 * MB, 0);
  auto r = open();
  r->Maintain();

  dial::Route plain = r->Route(tcpFlow(1));
  EXPECT_TRUE(plain.Meter);
  EXPECT_FALSE(plain.Fastest);
  EXPECT_TRUE(plain.Adapter.empty() && plain.Pool.empty() && plain.DNS.empty() && plain.Deny.empty());

  dial::Route fast = r->Route(tcpFlow(2));
  EXPECT_TRUE(fast.Fastest);
  EXPECT_TRUE(fast.Adapter.empty() && fast.Pool.empty());

  dial::Route dns = r->Route(tcpFlow(3));
  ASSERT_EQ(dns.DNS.size(), 2u);
  EXPECT_EQ(dns.DNS[1], *net::ParseIP("9.9.9.9"));

  dial::Route capped = r->Route(tcpFlow(4));
  EXPECT_EQ(capped.Deny, "data cap reached");
  EXPECT_TRUE(capped.Meter->Denied());

  EXPECT_THAT(lines, IsEmpty());  // merge rules write no route line

  // Only the exact word merges; MERGE is an adapter's name.
  dial::Route shout = r->Route(tcpFlow(5));
  EXPECT_EQ(shout.Adapter, "MERGE");
  EXPECT_THAT(lines, ElementsAre("route tcp shout.exe (pid 5) -> MERGE  [93.184.216.34:443]\n"));
}

TEST_F(RouterTest, BalanceRuleAndCapsOnTheMeter) {
  write(R"({"rules": [{"exe": "game.exe", "balance": [" Wi-Fi", "Ethernet"], "fastest": true,
                       "limit_down_mbit": 8, "limit_up_mbit": 0.5, "adapter_limits_mbit": {"LTE": {"up": 2}}}]})");
  procs[7] = {7, "D:\\Games\\game.exe"};
  procs[8] = {8, "D:\\Games\\other.exe"};
  auto r = open();

  dial::Route route = r->Route(tcpFlow(7));
  EXPECT_THAT(route.Pool, ElementsAre(" Wi-Fi", "Ethernet"));
  EXPECT_TRUE(route.Fastest);
  EXPECT_TRUE(route.Adapter.empty());
  EXPECT_DOUBLE_EQ(rate(route.Meter->limIn), 1000000);
  EXPECT_DOUBLE_EQ(rate(route.Meter->limOut), 62500);
  shaping::AdBytesPtr lte = route.Meter->findAdapter("lte");
  ASSERT_TRUE(lte);
  EXPECT_EQ(lte->limIn.load(), nullptr);
  EXPECT_DOUBLE_EQ(rate(lte->limOut), 250000);
  EXPECT_THAT(lines,
              ElementsAre("route tcp game.exe (pid 7) -> balanced over  Wi-Fi + Ethernet  [93.184.216.34:443]\n"));

  // A program without a rule loses whatever caps its meter had.
  shaping::AppMeterPtr other = meters->For("D:\\Games\\other.exe");
  other->SetLimits(1000, 1000);
  other->SetDenied(true);
  dial::Route free = r->Route(tcpFlow(8));
  EXPECT_EQ(free.Meter, other);
  EXPECT_EQ(other->limIn.load(), nullptr);
  EXPECT_FALSE(other->Denied());
}

TEST_F(RouterTest, MonthlyCapSharedByTwoProgramsLiftsNextMonth) {
  write(R"({"rules": [{"exe": "tool.exe", "adapter": "Wi-Fi", "cap_gb": 1}]})");
  procs[1] = {1, "C:\\A\\tool.exe"};
  procs[2] = {2, "D:\\B\\Tool.exe"};
  ledger->AddApp("C:\\A\\tool.exe", "tool.exe", "Wi-Fi", 500 * MB, 100 * MB);
  ledger->AddApp("D:\\B\\Tool.exe", "Tool.exe", "Ethernet", 600 * MB, 0);
  auto r = open();

  // No cap state before the first maintainer pass: nobody is denied.
  EXPECT_EQ(r->Route(tcpFlow(1)).Deny, "");
  r->Maintain();
  dial::Route a = r->Route(tcpFlow(1));
  dial::Route b = r->Route(tcpFlow(2));
  EXPECT_EQ(a.Deny, "data cap reached");
  EXPECT_EQ(b.Deny, "data cap reached");
  EXPECT_TRUE(a.Meter->Denied());
  EXPECT_TRUE(b.Meter->Denied());

  // The first day of the next month: one pass lifts the denial of every running program.
  *wall = FromLocal(2025, 4, 1, 0, 0, 5);
  r->Maintain();
  EXPECT_FALSE(a.Meter->Denied());
  EXPECT_FALSE(b.Meter->Denied());
  EXPECT_EQ(r->Route(tcpFlow(1)).Deny, "");
}

TEST_F(RouterTest, MonthlyCapCountsExactlyAtTheLimit) {
  write(R"({"rules": [{"exe": "tool.exe", "adapter": "Wi-Fi", "cap_gb": 1, "cap_per": "month"},
                      {"exe": "off.exe", "adapter": "Wi-Fi", "cap_gb": 0.001, "disabled": true}]})");
  procs[1] = {1, "C:\\tool.exe"};
  ledger->AddApp("C:\\tool.exe", "tool.exe", "Wi-Fi", 1024 * MB - 1, 0);
  auto r = open();
  r->Maintain();
  EXPECT_EQ(r->Route(tcpFlow(1)).Deny, "");
  ledger->AddApp("C:\\tool.exe", "tool.exe", "Wi-Fi", 0, 1);
  r->Maintain();
  EXPECT_EQ(r->Route(tcpFlow(1)).Deny, "data cap reached");
}

TEST_F(RouterTest, DayCapIgnoresYesterday) {
  write(R"({"rules": [{"exe": "tool.exe", "adapter": "Wi-Fi", "cap_gb": 1, "cap_per": "day"}]})");
  procs[1] = {1, "C:\\tool.exe"};
  *wall = FromLocal(2025, 3, 30, 12);
  ledger->AddApp("C:\\tool.exe", "tool.exe", "Wi-Fi", 2048 * MB, 0);
  *wall = FromLocal(2025, 3, 31, 9);
  ledger->AddApp("C:\\tool.exe", "tool.exe", "Wi-Fi", 512 * MB, 0);
  auto r = open();
  r->Maintain();
  EXPECT_EQ(r->Route(tcpFlow(1)).Deny, "");
  ledger->AddApp("C:\\tool.exe", "tool.exe", "Wi-Fi", 512 * MB, 0);
  r->Maintain();
  EXPECT_EQ(r->Route(tcpFlow(1)).Deny, "data cap reached");
}

TEST_F(RouterTest, BadReloadKeepsTheOldSetAndLogsOnce) {
  write(R"({"rules": [{"exe": "app.exe", "adapter": "Wi-Fi"}]})");
  procs[1] = {1, "C:\\app.exe"};
  auto r = open();
  r->Watch();  // the text Open read: nothing to do
  EXPECT_THAT(lines, IsEmpty());

  const std::string bad = R"({"rules": [{"exe": "app.exe", "adapter": "Wi-Fi", "failover": ["wi-fi "]}]})";
  write(bad);
  r->Watch();
  r->Watch();
  write(bad);  // saved again, same text
  r->Watch();
  EXPECT_THAT(lines, ElementsAre("rules NOT applied, keeping the previous ones: rule 1 (app.exe): adapter "
                                 "\"wi-fi \" is listed twice\n"));
  EXPECT_EQ(r->Route(tcpFlow(1)).Adapter, "Wi-Fi");
  lines.clear();

  // A missing file changes nothing.
  std::filesystem::remove(PathFromUtf8(path));
  r->Watch();
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_EQ(r->Current()->Len(), 1u);

  // A good file applies at once, to meters of running programs too.
  shaping::AppMeterPtr m = meters->For("C:\\app.exe");
  write(R"({"rules": [{"exe": "app.exe", "adapter": "Ethernet", "limit_up_mbit": 1}, {"exe": "b", "adapter": "c"}]})");
  r->Watch();
  EXPECT_EQ(lines.back(), "rules reloaded: 2 rule(s)\n");
  EXPECT_DOUBLE_EQ(rate(m->limOut), 125000);
  EXPECT_EQ(r->Route(tcpFlow(1)).Adapter, "Ethernet");
}

TEST_F(RouterTest, AdapterLimitsSentOncePerRealChange) {
  write(R"({"rules": []})");
  auto r = open();
  std::vector<SpeedTable> sent;
  r->OnAdapterLimits([&](const SpeedTable& t) { sent.push_back(t); });
  r->Maintain();
  EXPECT_THAT(sent, IsEmpty());  // no caps: nothing to send

  write(R"({"rules": [], "adapter_limits_mbit": {" Wi-Fi ": 50, "LTE": 0}})");
  r->Watch();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (SpeedTable{{"Wi-Fi", {50, 50}}}));

  // Re-saved unchanged, other rules, passes of the maintainer: nothing new.
  write(R"({"rules": [], "adapter_limits_mbit": {" Wi-Fi ": 50, "LTE": 0}})");
  r->Watch();
  write(R"({"rules": [{"exe": "a", "adapter": "b"}], "adapter_limits_mbit": {"Wi-Fi": 50}})");
  r->Watch();
  r->Maintain();
  EXPECT_EQ(sent.size(), 1u);

  write(R"({"rules": [], "adapter_limits_mbit": {"Wi-Fi": {"down": 50, "up": 10}}})");
  r->Watch();
  write(R"({"rules": []})");
  r->Watch();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], (SpeedTable{{"Wi-Fi", {50, 10}}}));
  EXPECT_THAT(sent[2], IsEmpty());

  // A new registration with caps in force sends them at once.
  write(R"({"rules": [], "adapter_limits_mbit": {"LTE": 5}})");
  r->Watch();
  std::vector<SpeedTable> again;
  r->OnAdapterLimits([&](const SpeedTable& t) { again.push_back(t); });
  EXPECT_THAT(again, ElementsAre(SpeedTable{{"LTE", {5, 5}}}));
}

TEST_F(RouterTest, OneRouteLinePerProgramAndPlacePerSecond) {
  write(R"({"rules": [{"exe": "app.exe", "adapter": "Wi-Fi"}]})");
  procs[1] = {42, "C:\\Apps\\app.exe"};
  procs[2] = {42, "C:\\Apps\\app.exe"};
  auto r = open();
  (void)r->Route(tcpFlow(1));
  steady.Advance(999ms);
  (void)r->Route(tcpFlow(2, "2001:db8::1", 53));
  EXPECT_EQ(lines.size(), 1u);
  steady.Advance(1ms);
  dial::Flow udp = tcpFlow(2, "2001:db8::1", 53);
  udp.Network = dial::Network::UDP;
  (void)r->Route(udp);
  EXPECT_THAT(lines, ElementsAre("route tcp app.exe (pid 42) -> Wi-Fi  [93.184.216.34:443]\n",
                                 "route udp app.exe (pid 42) -> Wi-Fi  [[2001:db8::1]:53]\n"));
}

// Routes on four threads while the rules change under them and the maintainer runs: every route
// follows one whole set or the other (the thread-sanitizer build watches the sharing).
TEST_F(RouterTest, RoutesWhileTheRulesChange) {
  const std::string wifi = R"({"rules": [{"exe": "app.exe", "adapter": "Wi-Fi", "cap_gb": 1}]})";
  const std::string lte = R"({"rules": [{"exe": "x.exe", "adapter": "x"}, {"exe": "app.exe", "balance": ["LTE", "5G"]}],
                              "adapter_limits_mbit": {"LTE": 5}})";
  write(wifi);
  for (uint16_t port = 1; port <= 4; port++) procs[port] = {port, "C:\\app.exe"};
  auto r = open();
  std::atomic<int> calls{0};
  r->OnAdapterLimits([&](const SpeedTable&) { calls++; });
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> threads;
  for (uint16_t port = 1; port <= 4; port++) {
    threads.emplace_back([&, port] {
      while (!stop.load()) {
        dial::Route route = r->RouteFor(tcpFlow(port), procs.at(port));
        bool pinned = route.Adapter == "Wi-Fi" && route.Pool.empty();
        bool pool = route.Adapter.empty() && route.Pool == std::vector<std::string>{"LTE", "5G"};
        if (!pinned && !pool) odd++;
      }
    });
  }
  for (int i = 0; i < 40; i++) {
    write(i % 2 == 0 ? lte : wifi);
    r->Watch();
    r->Maintain();
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(calls.load(), 40);  // the caps went on and off with every reload
}

}  // namespace
}  // namespace lc::policy
