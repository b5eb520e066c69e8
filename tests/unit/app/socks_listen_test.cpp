#include "app/socks_listen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lc::app {
namespace {

using ::testing::HasSubstr;

TEST(SocksListen, OnlyLoopbackUnlessTheLanIsAllowed) {
  struct Case {
    std::string in, bound;  // bound: the address listened on, whether or not it needs -allow-lan
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", "127.0.0.1", true},
      {"127.5.5.5:1080", "127.5.5.5", true},
      {"localhost:1080", "127.0.0.1", true},  // a name counts by what it resolves to
      {"[::ffff:127.0.0.1]:1080", "127.0.0.1", true},
      {"0.0.0.0:1080", "0.0.0.0", false},
      {":1080", "0.0.0.0", false},  // no host: every address
      {"192.0.2.1:1080", "192.0.2.1", false},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    for (bool allowLan : {false, true}) {
      SCOPED_TRACE(c.in + (allowLan ? " -allow-lan" : ""));
      auto at = SocksListenEndpoint(io, c.in, allowLan);
      if (c.loopback || allowLan) {
        ASSERT_TRUE(at) << at.error().message;
        EXPECT_EQ(at->address().to_string(), c.bound);
        EXPECT_EQ(at->port(), 1080);
      } else {
        ASSERT_FALSE(at);
        EXPECT_EQ(at.error().message,
                  "-listen " + c.in +
                      " is not a loopback address: any machine that can reach it could use the proxy without a "
                      "password (give -allow-lan to allow that)");
      }
    }
  }
  EXPECT_EQ(LanWarning("0.0.0.0:1080"),
            "warning: -allow-lan: any machine that can reach 0.0.0.0:1080 can use this proxy, without a password\n");
}

TEST(SocksListen, AddressMistakesComeFirst) {
  // Whatever -allow-lan says, an address that cannot be listened on over IPv4 is an error of its own.
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"[::1]:1080", "listen on [::1]:1080: ::1 is not an IPv4 address"},
      {"0.0.0.0", "listen: address \"0.0.0.0\": no port (write it like 127.0.0.1:1080)"},
      {"0.0.0.0:http", "listen on 0.0.0.0:http: port \"http\" is not a number from 0 to 65535"},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    for (bool allowLan : {false, true}) {
      SCOPED_TRACE(c.in + (allowLan ? " -allow-lan" : ""));
      auto at = SocksListenEndpoint(io, c.in, allowLan);
      ASSERT_FALSE(at);
      EXPECT_THAT(at.error().message, HasSubstr(c.err));
    }
  }
}

}  // namespace
}  // namespace lc::app
