#include "net/ip.h"

#include <gtest/gtest.h>
#include <asio/ip/address.hpp>

#include "net/endpoint.h"

namespace lc::net {
namespace {

TEST(ParseIP, LiteralsBothFamilies) {
  struct Case {
    std::string_view in;
    std::string_view want;  // the address in a form the system reads; empty: refused
  };
  const Case cases[] = {
      {"1.1.1.1", "1.1.1.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"2606:4700:4700::1111", "2606:4700:4700::1111"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:8.8.8.8", "8.8.8.8"},  // IPv4-mapped: the IPv4 address
      {"::FFFF:8.8.8.8", "8.8.8.8"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"0:0:0:0:0:0:1.2.3.4", "::102:304"},
      {"", ""},
      {" 1.1.1.1", ""},
      {"1.1.1", ""},
      {"1.1.1.1.1", ""},
      {"256.1.1.1", ""},
      {"01.1.1.1", ""},
      {"1.1.1.1x", ""},
      {"dns.google", ""},
      {":::", ""},
      {"1::2::3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7::8", ""},  // "::" must stand for at least one group
      {"12345::1", ""},
      {"1:", ""},
      {":1", ""},
      {"::1.2.3", ""},
      {"1.2.3.4::", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<IP> ip = ParseIP(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(ip);
    } else {
      ASSERT_TRUE(ip);
      EXPECT_EQ(ToAddress(*ip), asio::ip::make_address(std::string(c.want)));
    }
  }
}

TEST(ParseIP, Classes) {
  EXPECT_TRUE(IsUnspecified(*ParseIP("0.0.0.0")));
  EXPECT_TRUE(IsUnspecified(*ParseIP("::")));
  EXPECT_TRUE(IsUnspecified(*ParseIP("::ffff:0.0.0.0")));
  EXPECT_FALSE(IsUnspecified(*ParseIP("::1")));
  EXPECT_TRUE(IsMulticast(*ParseIP("224.0.0.251")));
  EXPECT_TRUE(IsMulticast(*ParseIP("239.255.255.255")));
  EXPECT_FALSE(IsMulticast(*ParseIP("240.0.0.1")));
  EXPECT_TRUE(IsMulticast(*ParseIP("ff02::fb")));
  EXPECT_TRUE(IsMulticast(*ParseIP("::ffff:224.0.0.1")));
  EXPECT_FALSE(IsMulticast(*ParseIP("fe80::1")));
}

}  // namespace
}  // namespace lc::net
