#include "platform/dbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lc::platform::dbus {
namespace {

using ::testing::HasSubstr;

TEST(DBusWire, HelloIsTheCanonicalMessage) {
  const std::string want(
      "l\1\0\1\0\0\0\0\1\0\0\0m\0\0\0"
      "\1\1o\0\25\0\0\0/org/freedesktop/DBus\0\0\0"
      "\2\1s\0\24\0\0\0org.freedesktop.DBus\0\0\0\0"
      "\3\1s\0\5\0\0\0Hello\0\0\0"
      "\6\1s\0\24\0\0\0org.freedesktop.DBus\0\0\0\0",
      128);
  EXPECT_EQ(Encode(Hello(1)), want);
  EXPECT_EQ(*MessageSize(want), 128u);
}

TEST(DBusWire, PropertyQueryAndItsReplyReadBack) {
  Message get = GetProperty(7, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                            "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered");
  std::string bytes = Encode(get);
  Result<Message> back = Decode(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->type, Type::MethodCall);
  EXPECT_EQ(back->flags, NoAutoStart);
  EXPECT_EQ(back->serial, 7u);
  EXPECT_EQ(back->path, "/StatusNotifierWatcher");
  EXPECT_EQ(back->interface, "org.freedesktop.DBus.Properties");
  EXPECT_EQ(back->member, "Get");
  EXPECT_EQ(back->destination, "org.kde.StatusNotifierWatcher");
  EXPECT_EQ(back->signature, "ss");
  size_t at = 0;
  EXPECT_EQ(*ReadString(back->body, at), "org.kde.StatusNotifierWatcher");
  EXPECT_EQ(*ReadString(back->body, at), "IsStatusNotifierHostRegistered");
  EXPECT_EQ(at, back->body.size());

  // The reply: a variant holding true, after the reply serial and the sender.
  Message reply;
  reply.type = Type::MethodReturn;
  reply.serial = 3;
  reply.replySerial = 7;
  reply.sender = ":1.4";
  reply.signature = "v";
  AppendVariantBool(reply.body, true);
  EXPECT_EQ(reply.body, std::string("\1b\0\0\1\0\0\0", 8));
  Result<Message> r = Decode(Encode(reply));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->replySerial, 7u);
  EXPECT_EQ(r->sender, ":1.4");
  at = 0;
  EXPECT_EQ(*ReadVariantBool(r->body, at), true);
}

TEST(DBusWire, RefusesDamagedMessages) {
  std::string hello = Encode(Hello(1));
  struct Case {
    std::string bytes, err;
  };
  const Case cases[] = {
      {hello.substr(0, 10), "short header"},
      {"B" + hello.substr(1), "little-endian"},
      {hello + "x", "size does not match"},
      // The path's length says 200 bytes.
      {hello.substr(0, 20) + std::string("\310", 1) + hello.substr(21), "truncated header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Result<Message> m = Decode(c.bytes);
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().message, HasSubstr(c.err));
  }
  size_t at = 0;
  std::string body;
  AppendString(body, "x");
  EXPECT_FALSE(ReadVariantBool(body, at));
}

TEST(DBusAddress, TakesTheFirstUnixSocket) {
  struct Case {
    std::string value, path;
    bool abstract;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", "/run/user/1000/bus", false},
      {"unix:abstract=/tmp/dbus-Xyz,guid=0123", "/tmp/dbus-Xyz", true},
      {"tcp:host=localhost,port=1;unix:guid=1,path=/tmp/a%20b", "/tmp/a b", false},
      {"tcp:host=localhost,port=1", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Address a = ParseAddress(c.value);
    EXPECT_EQ(a.path, c.path);
    EXPECT_EQ(a.abstract, c.abstract);
  }
}

}  // namespace
}  // namespace lc::platform::dbus
