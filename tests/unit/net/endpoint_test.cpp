#include "net/endpoint.h"

#include <gtest/gtest.h>

namespace lc::net {
namespace {

TEST(FamilyOf, LiteralsAndNames) {
  EXPECT_EQ(familyOf("203.0.113.71"), IPv4);
  EXPECT_EQ(familyOf("2001:db8::1"), IPv6);
  EXPECT_EQ(familyOf("::ffff:203.0.113.71"), IPv4);
  EXPECT_EQ(familyOf("example.com"), IPv4);
}

TEST(Endpoint, Texts) {
  EXPECT_EQ(JoinHostPort("example.com", 80), "example.com:80");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(EndpointText(asio::ip::make_address("10.0.0.1"), 0), "10.0.0.1:0");
  EXPECT_EQ(EndpointText(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 53)), "[::1]:53");
}

TEST(IP, PlainValueRoundTrips) {
  for (const char* text : {"203.0.113.9", "2001:db8::53", "::"}) {
    SCOPED_TRACE(text);
    asio::ip::address a = asio::ip::make_address(text);
    EXPECT_EQ(ToAddress(FromAddress(a)), a);
  }
  // An IPv4-mapped address is its IPv4 form.
  IP mapped = FromAddress(asio::ip::make_address("::ffff:203.0.113.9"));
  EXPECT_EQ(mapped.family, IPv4);
  EXPECT_EQ(mapped, FromAddress(asio::ip::make_address("203.0.113.9")));
}

}  // namespace
}  // namespace lc::net
