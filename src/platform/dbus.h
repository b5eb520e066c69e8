#pragma once
// The few D-Bus messages the program exchanges with a session bus, in the bus's wire format
// (little-endian): method calls with string arguments, and their replies. Just enough to ask the
// bus a question; portable, so that the bytes are tested on every target.
//
// A message is a 16-byte fixed header (endianness 'l', type, flags, version 1, body length,
// serial), an array of header fields (code, variant) each aligned to 8, padding to 8, then the
// body. Values align to their size from the start of the message; strings are a 32-bit length,
// the bytes and a zero byte; signatures an 8-bit length, the bytes and a zero byte.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::platform::dbus {

enum class Type : uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };
// Flags of a method call: the bus must not start a service to answer it.
inline constexpr uint8_t NoAutoStart = 0x2;

struct Message {
  Type type = Type::MethodCall;
  uint8_t flags = 0;
  uint32_t serial = 0;
  std::string path{}, interface {
  }, member{}, errorName{}, destination{}, sender{}, signature{};
  uint32_t replySerial = 0;  // 0: none
  std::string body{};        // marshalled as signature says
};

// The message's bytes; header fields in the order path, interface, member, error name, reply
// serial, destination, sender, signature, each only when set.
[[nodiscard]] std::string Encode(const Message& m);
// The size of the whole message whose first 16 bytes are head.
[[nodiscard]] Result<size_t> MessageSize(std::string_view head);
// Reads one whole message (as MessageSize measured it). Big-endian messages are refused.
[[nodiscard]] Result<Message> Decode(std::string_view bytes);

// Body values, aligned from the start of the body (which starts 8-aligned in the message).
void AppendString(std::string& body, std::string_view s);
void AppendBool(std::string& body, bool b);
// A variant holding a boolean: signature "b", then the value.
void AppendVariantBool(std::string& body, bool b);
// Reads the string at *at, advancing it.
[[nodiscard]] Result<std::string> ReadString(std::string_view body, size_t& at);
// Reads a variant at *at that must hold a boolean.
[[nodiscard]] Result<bool> ReadVariantBool(std::string_view body, size_t& at);

// The bus's own name, path and interface, and the first message every connection sends.
inline constexpr std::string_view BusName = "org.freedesktop.DBus";
inline constexpr std::string_view BusPath = "/org/freedesktop/DBus";
[[nodiscard]] Message Hello(uint32_t serial);
// org.freedesktop.DBus.Properties.Get of a property, without starting the service.
[[nodiscard]] Message GetProperty(uint32_t serial, std::string_view destination, std::string_view path,
                                  std::string_view interface, std::string_view property);

// The address of the session bus from DBUS_SESSION_BUS_ADDRESS's value: the first "unix:" entry
// with path= or abstract= (values %-escaped). Nothing usable: empty path.
struct Address {
  std::string path{};
  bool abstract = false;
};
[[nodiscard]] Address ParseAddress(std::string_view value);

}  // namespace lc::platform::dbus
