// The device layer over the stand-in wintun.dll (wintun.cpp here), which sits beside this test
// program in a folder of their own and imitates a session in memory.

#include "tun/device.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/capture_log.h"

namespace lc::tun {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using test::CaptureLog;

// The stand-in's test controls.
struct StandIn {
  using InjectFn = void(WINAPI*)(const BYTE*, DWORD);
  using FailFn = void(WINAPI*)(DWORD);
  using TakeFn = DWORD(WINAPI*)(BYTE*, DWORD);
  InjectFn inject = nullptr;
  FailFn fail = nullptr;
  TakeFn take = nullptr;

  // Call after a device was opened, which loads the DLL.
  static StandIn Get() {
    HMODULE dll = GetModuleHandleW(L"wintun.dll");
    StandIn s;
    if (dll == nullptr) return s;
    s.inject = reinterpret_cast<InjectFn>(reinterpret_cast<void*>(GetProcAddress(dll, "StandInInject")));
    s.fail = reinterpret_cast<FailFn>(reinterpret_cast<void*>(GetProcAddress(dll, "StandInFail")));
    s.take = reinterpret_cast<TakeFn>(reinterpret_cast<void*>(GetProcAddress(dll, "StandInTakeSent")));
    return s;
  }
};

class DeviceWindows : public ::testing::Test {
 protected:
  void SetUp() override { SetEnvironmentVariableW(L"LC_WINTUN_STANDIN", L"1"); }
  void TearDown() override { SetEnvironmentVariableW(L"LC_WINTUN_STANDIN", nullptr); }

  std::unique_ptr<Device> open() {
    auto d = OpenDevice(1500);
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    if (!d) return nullptr;
    standIn = StandIn::Get();
    EXPECT_NE(standIn.inject, nullptr) << "the wintun.dll beside the tests is not the stand-in";
    return std::move(*d);
  }

  StandIn standIn;
};

std::vector<std::byte> packet(uint8_t first, size_t n) {
  std::vector<std::byte> p(n, std::byte{0x11});
  p[0] = std::byte{first};
  return p;
}

TEST_F(DeviceWindows, PacketsInAndOut) {
  auto dev = open();
  ASSERT_TRUE(dev && standIn.inject);
  std::vector<std::byte> a = packet(0x45, 40), b = packet(0x60, 60);
  standIn.inject(reinterpret_cast<const BYTE*>(a.data()), DWORD(a.size()));
  standIn.inject(reinterpret_cast<const BYTE*>(b.data()), DWORD(b.size()));
  std::vector<std::vector<std::byte>> storage(4, std::vector<std::byte>(2000));
  std::vector<PacketBuf> bufs;
  for (auto& s : storage) bufs.push_back(PacketBuf{s.data(), s.size(), 0, {}});
  Result<size_t> n = dev->Read(bufs);
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(std::vector<std::byte>(storage[0].begin(), storage[0].begin() + 40), a);
  EXPECT_EQ(bufs[1].len, 60u);

  const Outgoing out[] = {{a, {}}};
  EXPECT_FALSE(dev->Write(out));
  BYTE sent[2000];
  EXPECT_EQ(standIn.take(sent, sizeof sent), 40u);
  EXPECT_EQ(std::memcmp(sent, a.data(), 40), 0);
  dev->Close();
}

// The adapter gone (end of file) or its ring damaged: the reader is told, and no packet will come.
TEST_F(DeviceWindows, AFailureUnderTheReaderIsReported) {
  struct Case {
    DWORD code;
    std::string message;
  };
  const Case cases[] = {
      {ERROR_HANDLE_EOF, "the virtual adapter is gone (its session ended)"},
      {ERROR_INVALID_DATA, "the virtual adapter failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto dev = open();
    ASSERT_TRUE(dev && standIn.fail);
    std::vector<std::byte> storage(2000);
    PacketBuf buf{storage.data(), storage.size(), 0, {}};
    std::atomic<bool> returned{false};
    Result<size_t> got = 0;
    // The reader waits for packets when the failure comes.
    std::thread reader([&] {
      got = dev->Read(std::span(&buf, 1));
      returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "the reader did not wait";
    standIn.fail(c.code);
    reader.join();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, HasSubstr(c.message));
    EXPECT_EQ(got.error().Root().code, static_cast<int>(c.code));
    dev->Close();
  }
}

// Closing ends a waiting reader with the end of the device, not an error, however the close and
// the wait meet (ending the session closes the session's own read event).
TEST_F(DeviceWindows, CloseEndsAWaitingReaderQuietly) {
  for (int i = 0; i < 30; i++) {
    auto dev = open();
    ASSERT_TRUE(dev);
    std::vector<std::byte> storage(2000);
    PacketBuf buf{storage.data(), storage.size(), 0, {}};
    Result<size_t> got = 1;
    std::thread reader([&] { got = dev->Read(std::span(&buf, 1)); });
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 10)));
    dev->Close();
    reader.join();
    ASSERT_TRUE(got) << "round " << i << ": " << got.error().message;
    EXPECT_EQ(*got, 0u);
  }
}

// The driver's own messages reach the program's log, with their level.
TEST_F(DeviceWindows, TheDriversMessagesReachTheLog) {
  CaptureLog logged;
  SetEnvironmentVariableW(L"LC_WINTUN_STANDIN", nullptr);
  auto refused = OpenDevice(1500);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("create the Wintun adapter: "));
  EXPECT_THAT(logged.Text(), HasSubstr("warning: wintun: this wintun.dll is a stand-in for tests and creates no "
                                       "adapter\n"));
  SetEnvironmentVariableW(L"LC_WINTUN_STANDIN", L"1");
  auto dev = open();
  ASSERT_TRUE(dev);
  EXPECT_THAT(logged.Text(), HasSubstr("note: wintun: stand-in adapter created\n"));
  dev->Close();
}

}  // namespace
}  // namespace lc::tun
