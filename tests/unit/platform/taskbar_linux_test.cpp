#include "platform/taskbar.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "platform/dbus.h"

namespace lc::platform {
namespace {

using namespace std::chrono_literals;

// A session bus of the test's own on an abstract socket: it authenticates one client, answers
// Hello, and answers the watcher's property with an error (no watcher) for the first questions,
// then with the given value.
class FakeBus {
 public:
  FakeBus(int missing, bool registered) : missing_(missing), registered_(registered) {
    name_ = "lanecaster-test-bus-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name_.data(), name_.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBus() {
    // Wakes an accept that never got its client.
    ::shutdown(listener_.get(), SHUT_RDWR);
    Join();
  }
  // Waits until the client has gone; what the bus saw may be read after it.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Address() const { return "unix:abstract=" + name_ + ",guid=00112233445566778899aabbccddeeff"; }

  int questions = 0;
  std::string auth;  // the client's first line
  dbus::Message lastQuestion;

 private:
  void serve() {
    UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) return;
    std::string buf;
    auto fill = [&] {
      char chunk[4096];
      ssize_t n = ::recv(c.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    auto line = [&]() -> std::optional<std::string> {
      while (buf.find("\r\n") == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      size_t end = buf.find("\r\n");
      std::string l = buf.substr(0, end);
      buf.erase(0, end + 2);
      return l;
    };
    auto first = line();
    if (!first) return;
    auth = *first;
    send(c.get(), "OK 00112233445566778899aabbccddeeff\r\n");
    if (line() != "BEGIN") return;
    uint32_t serial = 100;
    for (;;) {
      while (buf.size() < 16) {
        if (!fill()) return;
      }
      size_t size = *dbus::MessageSize(buf);
      while (buf.size() < size) {
        if (!fill()) return;
      }
      Result<dbus::Message> m = dbus::Decode(std::string_view(buf).substr(0, size));
      buf.erase(0, size);
      if (!m) return;
      dbus::Message reply;
      reply.serial = ++serial;
      reply.replySerial = m->serial;
      reply.sender = "org.freedesktop.DBus";
      if (m->member == "Hello") {
        reply.type = dbus::Type::MethodReturn;
        reply.signature = "s";
        dbus::AppendString(reply.body, ":1.7");
        send(c.get(), dbus::Encode(reply));
        // A signal the client must skip.
        dbus::Message signal;
        signal.type = dbus::Type::Signal;
        signal.serial = ++serial;
        signal.path = dbus::BusPath;
        signal.interface = dbus::BusName;
        signal.member = "NameAcquired";
        signal.signature = "s";
        dbus::AppendString(signal.body, ":1.7");
        send(c.get(), dbus::Encode(signal));
        continue;
      }
      lastQuestion = *m;
      if (++questions <= missing_) {
        reply.type = dbus::Type::Error;
        reply.errorName = "org.freedesktop.DBus.Error.ServiceUnknown";
        reply.signature = "s";
        dbus::AppendString(reply.body, "The name is not activatable");
      } else {
        reply.type = dbus::Type::MethodReturn;
        reply.signature = "v";
        dbus::AppendVariantBool(reply.body, registered_);
      }
      send(c.get(), dbus::Encode(reply));
    }
  }
  static void send(int fd, std::string_view data) { (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

  int missing_;
  bool registered_;
  std::string name_;
  UniqueFd listener_;
  std::thread thread_;
};

// DBUS_SESSION_BUS_ADDRESS for the test's life.
class TrayWait : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved = v;
  }
  void TearDown() override {
    if (saved) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  std::optional<std::string> saved;
};

TEST_F(TrayWait, WithoutABusReturnsAtOnce) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:abstract=lanecaster-test-no-bus-here", 1);
  SteadyTime start = SteadyNow();
  EXPECT_FALSE(WaitForTray(60s));
  EXPECT_LT(SteadyNow() - start, 10s) << "it waited for a bus that is not there";
}

TEST_F(TrayWait, WaitsForTheWatcherAndItsHost) {
  FakeBus bus(2, true);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  EXPECT_TRUE(WaitForTray(30s));
  bus.Join();
  EXPECT_EQ(bus.questions, 3);
  std::string hexUid;
  for (char c : std::to_string(::geteuid())) hexUid += "3" + std::string(1, c);
  EXPECT_EQ(bus.auth, std::string("\0AUTH EXTERNAL ", 15) + hexUid);
  EXPECT_EQ(bus.lastQuestion.destination, "org.kde.StatusNotifierWatcher");
  EXPECT_EQ(bus.lastQuestion.member, "Get");
  EXPECT_EQ(bus.lastQuestion.flags, dbus::NoAutoStart);
}

TEST_F(TrayWait, GivesUpAtTheLimitWhenNoHostRegisters) {
  FakeBus bus(0, false);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  EXPECT_FALSE(WaitForTray(1200ms));
  bus.Join();
  EXPECT_GE(bus.questions, 2);
}

}  // namespace
}  // namespace lc::platform
