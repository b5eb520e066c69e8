#include "app/boot.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "app/hostport.h"
#include "base/file.h"
#include "base/log.h"
#include "platform/executable.h"
#include "state/status.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace lc::app {
namespace {

using namespace std::chrono_literals;
using test::CaptureLog;
using ::testing::HasSubstr;
using ::testing::Not;

nics::Nic Nic(std::string name, std::string ip) {
  nics::Nic n;
  n.Name = std::move(name);
  n.IP = asio::ip::make_address_v4(ip);
  return n;
}

class BootTest : public ::testing::Test {
 protected:
  CommonFlags c;
  int discoveries = 0;
  std::vector<nics::Nic> found{Nic("Wi-Fi", "192.0.2.10"), Nic("Ethernet", "192.0.2.20")};
  CaptureLog out;

  void SetUp() override {
    c.mtu = 9000;
    c.ipv6 = "auto";
    c.rescan = 0s;
    c.stats = 0s;
  }
  // Probes stay on this machine.
  std::string probeTargets = "127.0.0.1:9,[::1]:9";
  // What the status writer's test sees; the loops' threads may touch it until the runtime is gone.
  std::atomic<int> asked{0}, writes{0};
  std::atomic<bool> routing{false};
  // Last, so that it goes first: its threads stop before anything they may touch goes.
  Runtime rt{2};

  Result<Engine> Boot() {
    BootDeps deps;
    deps.discover = [this](const CommonFlags&) -> Result<nics::Discovery> {
      discoveries++;
      return nics::Discovery{found, {}};
    };
    deps.probeTargets = [this] { return links::ParseProbeTargets(probeTargets); };
    return boot(c, rt, nullptr, std::move(deps));
  }
};

TEST_F(BootTest, MtuIsCheckedBeforeAnything) {
  for (int mtu : {1279, 65536, 0}) {
    SCOPED_TRACE(mtu);
    c.mtu = mtu;
    c.pprof = "localhost:6060";  // would fail too, but later
    auto e = Boot();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, fmt::format("-mtu must be between 1280 and 65535, got {}", mtu));
  }
  EXPECT_EQ(discoveries, 0);
  c.pprof.clear();
  for (int mtu : {1280, 65535}) {
    c.mtu = mtu;
    EXPECT_TRUE(Boot());
  }
}

TEST_F(BootTest, ProfilingAddressIsCheckedBeforeDiscovery) {
  struct Case {
    std::string addr;
    std::string err;
  };
  const Case cases[] = {
      {"localhost:6060", "-pprof must be a loopback address like 127.0.0.1:6060, got \"localhost:6060\""},
      {"0.0.0.0:6060", "-pprof must be a loopback address like 127.0.0.1:6060, got \"0.0.0.0:6060\""},
      {"192.0.2.10:6060", "-pprof must be a loopback address like 127.0.0.1:6060, got \"192.0.2.10:6060\""},
      {":6060", "-pprof must be a loopback address like 127.0.0.1:6060, got \":6060\""},
      {"127.0.0.1", "-pprof \"127.0.0.1\": address \"127.0.0.1\": no port (write it like 127.0.0.1:1080)"},
      {"::1:6060",
       "-pprof \"::1:6060\": address \"::1:6060\": too many colons (an IPv6 address goes in brackets, like "
       "[::1]:1080)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.addr);
    c.pprof = k.addr;
    auto e = Boot();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, k.err);
  }
  EXPECT_EQ(discoveries, 0);

  c.pprof = "127.0.0.1:0";
  auto e = Boot();
  ASSERT_TRUE(e) << e.error().message;
  ASSERT_TRUE(e->pprof);
  EXPECT_THAT(out.Text(),
              HasSubstr(fmt::format("pprof on http://127.0.0.1:{}/debug/pprof/\n", e->pprof->Address().port())));
  e->pprof->Close();
}

TEST_F(BootTest, AdaptersArePrintedBeforeTheIpv6WordIsChecked) {
  c.ipv6 = "ON";
  auto e = Boot();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "-ipv6 must be auto, on or off, got \"ON\"");
  EXPECT_EQ(out.Text(), "  + Wi-Fi  v4 192.0.2.10  (ethernet)\n  + Ethernet  v4 192.0.2.20  (ethernet)\n");
}

TEST_F(BootTest, OneAdapterStillStartsAndFixedWeightsTurnAutoOff) {
  found.pop_back();
  found[0].Weight = 2;
  c.weights.weights = {{"Wi-Fi", 2}};
  c.ipv6 = "off";
  auto e = Boot();
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(out.Text(),
            "  + Wi-Fi  v4 192.0.2.10  (ethernet)\n  note: only one adapter found, nothing to aggregate yet\n");
  EXPECT_FALSE(e->scheduler->Auto());
  EXPECT_EQ(e->balancer->V6().V6Mode(), links::IPv6Mode::Off);
  EXPECT_EQ(e->balancer->ConnectTimeout(), 8s);
  EXPECT_EQ(e->balancer->FailCooldown(), 15s);
  ASSERT_EQ(e->scheduler->Snapshot().size(), 1u);
  EXPECT_EQ(e->scheduler->Snapshot()[0].Weight, 2);

  c.weights.weights.clear();
  e = Boot();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->scheduler->Auto());
}

TEST_F(BootTest, MalformedProbeTargetsStopTheStart) {
  probeTargets = "127.0.0.1";
  auto e = Boot();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "\"127.0.0.1\": want ip:port, IPv6 addresses in brackets");
  EXPECT_THAT(out.Text(), Not(HasSubstr("  + ")));
}

TEST_F(BootTest, NothingUsable) {
  found.clear();
  auto e = Boot();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "no usable IPv4 adapters found (try: lanecaster list)");
}

TEST_F(BootTest, StatusWriterRunsOnlyWithModeText) {
  BootDeps deps;
  deps.discover = [this](const CommonFlags&) -> Result<nics::Discovery> { return nics::Discovery{found, {}}; };
  deps.probeTargets = [this] { return links::ParseProbeTargets(probeTargets); };
  deps.status = [this](const StatusTick& t) {
    EXPECT_EQ(t.mode, "system-wide");
    EXPECT_LE(t.since, t.updated);
    writes++;
  };
  deps.statusPeriod = 10ms;
  ModeFunc mode = [this] {
    asked++;
    return routing ? std::string("system-wide") : std::string();
  };
  auto e = boot(c, rt, mode, std::move(deps));
  ASSERT_TRUE(e);
  // The loop runs on the blocking pool; waited for by what it does, not by time.
  auto until = [](auto done) {
    for (int i = 0; i < 100 && !done(); i++) std::this_thread::sleep_for(50ms);
    return done();
  };
  ASSERT_TRUE(until([&] { return asked >= 3; }));
  EXPECT_EQ(writes, 0);
  routing = true;
  EXPECT_TRUE(until([&] { return writes > 0; }));
}

TEST_F(BootTest, StatusWriterPublishesTheStatusFile) {
  test::TempDir dir;
  c.stateDir = PathToUtf8(dir.path());
  BootDeps deps;
  deps.discover = [this](const CommonFlags&) -> Result<nics::Discovery> { return nics::Discovery{found, {}}; };
  deps.probeTargets = [this] { return links::ParseProbeTargets(probeTargets); };
  deps.statusPeriod = 10ms;
  auto e = boot(
      c, rt, [] { return std::string("system-wide"); }, std::move(deps));
  ASSERT_TRUE(e) << e.error().message;
  std::optional<state::Status> s;
  for (int i = 0; i < 200 && !(s = state::Read(c.stateDir)); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(s) << "no fresh status file";
  EXPECT_EQ(s->PID, platform::ProcessID());
  EXPECT_EQ(s->Mode, "system-wide");
  EXPECT_EQ(s->Since, e->started);
  EXPECT_LE(s->Since, s->Updated);
  ASSERT_EQ(s->NICs.size(), 2u);
  EXPECT_EQ(s->NICs[0].Name, "Wi-Fi");
  EXPECT_EQ(s->NICs[1].Name, "Ethernet");
  EXPECT_TRUE(s->Apps.empty());
}

TEST(HostPort, Splits) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:6060", "127.0.0.1", "6060", ""},
      {"[::1]:6060", "::1", "6060", ""},
      {":1080", "", "1080", ""},
      {"localhost", "", "", "address \"localhost\": no port (write it like 127.0.0.1:1080)"},
      {"[::1]", "", "", "address \"[::1]\": no port (write it like 127.0.0.1:1080)"},
      {"[::1", "", "", "address \"[::1\": no closing ']'"},
      {"::1:80", "", "", "address \"::1:80\": too many colons (an IPv6 address goes in brackets, like [::1]:1080)"},
      {"[::1]]:80", "", "", "address \"[::1]]:80\": no port (write it like 127.0.0.1:1080)"},
      {"a]:80", "", "", "address \"a]:80\": ']' out of place"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    auto hp = SplitHostPort(k.in);
    if (k.err.empty()) {
      ASSERT_TRUE(hp) << hp.error().message;
      EXPECT_EQ(hp->host, k.host);
      EXPECT_EQ(hp->port, k.port);
    } else {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message, k.err);
    }
  }
  EXPECT_EQ(*ParsePort("65535"), 65535);
  EXPECT_FALSE(ParsePort("65536"));
  EXPECT_FALSE(ParsePort("http"));
}

// Fetches a page from the diagnostic server: the status line and the body.
std::pair<std::string, std::string> Get(asio::io_context& io, const asio::ip::tcp::endpoint& at,
                                        const std::string& path, const std::string& method = "GET") {
  asio::ip::tcp::socket s(io);
  s.connect(at);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string resp;
  std::error_code ec;
  asio::read(s, asio::dynamic_buffer(resp), ec);
  size_t eol = resp.find("\r\n"), body = resp.find("\r\n\r\n");
  return {resp.substr(0, eol), body == std::string::npos ? "" : resp.substr(body + 4)};
}

TEST(Pprof, ServesItsPagesOnLoopbackOnly) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  CaptureLog out;
  auto server = startPprof("127.0.0.1:0", io);
  ASSERT_TRUE(server) << server.error().message;
  (*server)->Handle("slots", "the adapters", [] { return std::string("wifi up\n"); });
  // Two network threads, as in the program.
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; i++) runners.emplace_back([&] { io.run(); });

  asio::io_context client;
  const auto at = (*server)->Address();
  auto [status, index] = Get(client, at, "/debug/pprof/");
  EXPECT_EQ(status, "HTTP/1.0 200 OK");
  EXPECT_THAT(index, HasSubstr("/debug/pprof/threads"));
  EXPECT_THAT(index, HasSubstr("/debug/pprof/slots"));
  EXPECT_EQ(Get(client, at, "/debug/pprof/slots").second, "wifi up\n");
  auto [tstatus, threads] = Get(client, at, "/debug/pprof/threads?debug=1");
  EXPECT_EQ(tstatus, "HTTP/1.0 200 OK");
  EXPECT_THAT(threads, HasSubstr("threads"));
  EXPECT_THAT(Get(client, at, "/debug/pprof/memory").second, HasSubstr("resident"));
  EXPECT_EQ(Get(client, at, "/debug/pprof/nope").first, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(Get(client, at, "/").first, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(Get(client, at, "/debug/pprof/", "POST").first, "HTTP/1.0 405 Method Not Allowed");
  EXPECT_EQ(Get(client, at, "/debug/pprof/slots", "HEAD"),
            std::make_pair(std::string("HTTP/1.0 200 OK"), std::string()));

  // Clients at once, each on a thread of its own: every one gets its whole page.
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; i++) {
    clients.emplace_back([&] {
      asio::io_context own;
      if (Get(own, at, "/debug/pprof/slots").second == "wifi up\n") whole++;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(whole, 8);

  // The same port again: the listen error comes back.
  auto again = startPprof("127.0.0.1:" + std::to_string(at.port()), io);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message, HasSubstr("listen on 127.0.0.1:"));

  (*server)->Close();
  work.reset();
  io.stop();
  for (std::thread& t : runners) t.join();
}

TEST(Pprof, Ipv6LoopbackIsAccepted) {
  asio::io_context io;
  CaptureLog out;
  auto server = startPprof("[::1]:0", io);
  if (!server && server.error().message.starts_with("listen on")) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(out.Text(), fmt::format("pprof on http://[::1]:{}/debug/pprof/\n", (*server)->Address().port()));
}

}  // namespace
}  // namespace lc::app
