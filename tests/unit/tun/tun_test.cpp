#include "tun/tun.h"

#include <condition_variable>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/links.h"

namespace lc::tun {
namespace {

// A device that only waits to be closed, or fails under its reader when told to.
class IdleDevice final : public Device {
 public:
  explicit IdleDevice(std::vector<std::string>& calls) : calls(calls) {}
  Result<size_t> Read(std::span<PacketBuf>) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || failure.has_value(); });
    if (closed) return 0;
    return Fail(*failure);
  }
  void FailUnderReader(Error e) {
    std::lock_guard lock(mu);
    failure = std::move(e);
    cv.notify_all();
  }
  Error Write(std::span<const Outgoing>) override { return {}; }
  [[nodiscard]] std::string Name() const override { return "Lanecaster"; }
  [[nodiscard]] int MTU() const override { return 9000; }
  void Close() override {
    std::lock_guard lock(mu);
    if (!closed) calls.push_back("close device");
    closed = true;
    cv.notify_all();
  }

 private:
  std::vector<std::string>& calls;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::optional<Error> failure;
};

class TunTest : public ::testing::Test {
 protected:
  TunTest() : bal(sched) {}
  void SetUp() override {
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    runner.join();
  }

  // The system as the Tun sees it: every call recorded; configure fails when told to.
  System fake() {
    System s;
    s.openDevice = [this](int mtu) -> Result<std::unique_ptr<Device>> {
      calls.push_back("open " + std::to_string(mtu));
      if (openFails) return Fail(MakeError("no driver"));
      auto d = std::make_unique<IdleDevice>(calls);
      device = d.get();
      return d;
    };
    s.usedNets = [this](std::string_view name) {
      calls.push_back("used nets " + std::string(name));
      return std::vector<Prefix>{};
    };
    s.pickNet = [this](std::span<const Prefix>) { return picked; };
    s.configure = [this](std::string_view name, int mtu, const Prefix& p) {
      calls.push_back(fmt::format("configure {} {} {}", name, mtu, PrefixText(p)));
      return Configured{12, configureError};
    };
    s.delRoutes = [this](int index) { calls.push_back("del routes " + std::to_string(index)); };
    s.cleanupStale = [this] { calls.push_back("cleanup"); };
    return s;
  }
  TunOptions options() { return {.balancer = &bal, .mtu = 1500, .lanes = {asio::any_io_executor(io.get_executor())}}; }

  testing::FakeClock clock;
  links::Scheduler sched{testing::TestOptions(clock)};
  dial::Balancer bal;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread runner;
  std::vector<std::string> calls;
  bool openFails = false;
  IdleDevice* device = nullptr;  // the latest one opened
  Error configureError;
  Prefix picked{*net::ParseIP("127.0.0.1"), 24};
};

TEST_F(TunTest, OnSetsUpInOrderAndOffUndoesIt) {
  Tun t(options(), fake());
  ASSERT_FALSE(t.On());
  EXPECT_TRUE(t.IsOn());
  EXPECT_EQ(calls, (std::vector<std::string>{"cleanup", "open 1500", "used nets Lanecaster",
                                             "configure Lanecaster 1500 127.0.0.1/24"}));
  // On while on touches nothing.
  ASSERT_FALSE(t.On());
  EXPECT_EQ(calls.size(), 4u);
  calls.clear();
  t.Off();
  EXPECT_FALSE(t.IsOn());
  EXPECT_EQ(calls, (std::vector<std::string>{"del routes 12", "close device"}));
  // Off while off, and Close after Off, do nothing.
  t.Off();
  t.Close();
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(TunTest, AFailedConfigurationUndoesEverythingAndTheNextOnStartsAfresh) {
  Tun t(options(), fake());
  configureError = MakeError("route add 0.0.0.0 mask 128.0.0.0 0.0.0.0 metric 1 if 12: exit status 1");
  Error e = t.On();
  EXPECT_EQ(e.message, configureError.message) << "the error comes back unchanged";
  EXPECT_FALSE(t.IsOn());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"cleanup", "open 1500", "used nets Lanecaster",
                                      "configure Lanecaster 1500 127.0.0.1/24", "del routes 12", "close device"}));
  calls.clear();
  configureError = {};
  ASSERT_FALSE(t.On());
  EXPECT_EQ(calls.front(), "cleanup");
  EXPECT_EQ(calls[1], "open 1500");
}

TEST_F(TunTest, AnAdapterThatCannotBeOpenedLeavesNothingBehind) {
  Tun t(options(), fake());
  openFails = true;
  Error e = t.On();
#ifdef _WIN32
  EXPECT_EQ(e.message, "open TUN (needs admin and wintun.dll next to Lanecaster.exe): no driver");
#else
  EXPECT_EQ(e.message, "open TUN (needs root and /dev/net/tun): no driver");
#endif
  EXPECT_EQ(calls, (std::vector<std::string>{"cleanup", "open 1500"}));
  EXPECT_FALSE(t.IsOn());
}

// The adapter going away under the packet path (Wintun's end of file, a damaged ring) turns routing
// off as Off does, says so, and tells the owner.
TEST_F(TunTest, AnAdapterThatFailsUnderTheReaderTurnsRoutingOff) {
  test::CaptureLog cap;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> failed;
  TunOptions o = options();
  o.failed = [&](const Error& cause) {
    std::lock_guard lock(mu);
    failed = cause.message;
    cv.notify_all();
  };
  Tun t(std::move(o), fake());
  ASSERT_FALSE(t.On());
  calls.clear();
  device->FailUnderReader(MakeError("the virtual adapter is gone (its session ended)"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return failed.has_value(); }));
  }
  EXPECT_EQ(*failed, "the virtual adapter is gone (its session ended)");
  EXPECT_FALSE(t.IsOn());
  EXPECT_EQ(calls, (std::vector<std::string>{"del routes 12", "close device"}));
  t.Close();
  EXPECT_NE(cap.Text().find("warning: the virtual adapter stopped working (the virtual adapter is gone (its session "
                            "ended)); routing is OFF\n"),
            std::string::npos)
      << cap.Text();
  // Routing can be switched on again afterwards, on a new adapter.
  ASSERT_FALSE(t.On());
  EXPECT_TRUE(t.IsOn());
}

// Connections that cannot reach the listener through the adapter would all hang: routing does not
// go on, and nothing stays behind.
TEST_F(TunTest, AnInboundCheckThatFailsUndoesEverything) {
  System s = fake();
  s.checkInbound = [this](Stack&) {
    calls.push_back("check inbound");
    return MakeError("no connection from the virtual adapter reaches the listener");
  };
  Tun t(options(), std::move(s));
  EXPECT_EQ(t.On().message, "no connection from the virtual adapter reaches the listener");
  EXPECT_FALSE(t.IsOn());
  EXPECT_EQ(calls, (std::vector<std::string>{"cleanup", "open 1500", "used nets Lanecaster",
                                             "configure Lanecaster 1500 127.0.0.1/24", "check inbound", "del routes 12",
                                             "close device"}));
}

TEST_F(TunTest, AnotherAdapterOnThePoolsFirstNetworkIsNoted) {
  test::CaptureLog cap;
  Tun t(options(), fake());
  picked = Prefix{*net::ParseIP("127.0.1.1"), 24};
  (void)t.On();
  t.Off();
  EXPECT_NE(cap.Text().find("note: another adapter is on 198.18.0.0/24, using 127.0.1.1/24"), std::string::npos)
      << cap.Text();
}

}  // namespace
}  // namespace lc::tun
