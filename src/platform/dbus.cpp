#include "platform/dbus.h"

#include <optional>

#include "base/text.h"

namespace lc::platform::dbus {

namespace {

// Fixed header size and the largest message this program accepts (the bus allows 128 MiB; our
// replies are tiny).
constexpr size_t kFixed = 16;
constexpr size_t kMaxMessage = size_t{1} << 20;

enum Field : uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
};

void pad(std::string& b, size_t n) {
  while (b.size() % n != 0) b += '\0';
}

void putU32(std::string& b, uint32_t v) {
  pad(b, 4);
  for (int i = 0; i < 4; i++) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putSignature(std::string& b, std::string_view s) {
  b += static_cast<char>(s.size());
  b += s;
  b += '\0';
}

// One header field: code, variant of the given type.
void putField(std::string& b, uint8_t code, char type, std::string_view text, uint32_t number = 0) {
  if (type != 'u' && text.empty()) return;
  pad(b, 8);
  b += static_cast<char>(code);
  putSignature(b, std::string_view(&type, 1));
  if (type == 'u') {
    putU32(b, number);
  } else if (type == 'g') {
    putSignature(b, text);
  } else {
    AppendString(b, text);
  }
}

uint32_t getU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

size_t align(size_t at, size_t n) { return (at + n - 1) / n * n; }

// A reader over the message bytes that stops at the first value that does not fit.
struct Cursor {
  std::string_view b;
  size_t at;
  bool ok = true;

  std::optional<uint8_t> byte() {
    if (at + 1 > b.size()) return fail<uint8_t>();
    return static_cast<uint8_t>(b[at++]);
  }
  std::optional<uint32_t> u32() {
    at = align(at, 4);
    if (at + 4 > b.size()) return fail<uint32_t>();
    uint32_t v = getU32(b, at);
    at += 4;
    return v;
  }
  std::optional<std::string> text(size_t n) {
    if (n > b.size() || at + n + 1 > b.size() || b[at + n] != '\0') return fail<std::string>();
    std::string s(b.substr(at, n));
    at += n + 1;
    return s;
  }
  std::optional<std::string> string() {
    auto n = u32();
    return n ? text(*n) : std::nullopt;
  }
  std::optional<std::string> signature() {
    auto n = byte();
    return n ? text(*n) : std::nullopt;
  }
  template <class T>
  std::optional<T> fail() {
    ok = false;
    return std::nullopt;
  }
};

}  // namespace

void AppendString(std::string& body, std::string_view s) {
  putU32(body, static_cast<uint32_t>(s.size()));
  body += s;
  body += '\0';
}

void AppendBool(std::string& body, bool b) { putU32(body, b ? 1 : 0); }

void AppendVariantBool(std::string& body, bool b) {
  putSignature(body, "b");
  AppendBool(body, b);
}

std::string Encode(const Message& m) {
  std::string b;
  b += 'l';
  b += static_cast<char>(m.type);
  b += static_cast<char>(m.flags);
  b += '\1';
  putU32(b, static_cast<uint32_t>(m.body.size()));
  putU32(b, m.serial);
  putU32(b, 0);  // the fields' length, set below
  size_t start = b.size();
  putField(b, kPath, 'o', m.path);
  putField(b, kInterface, 's', m.interface);
  putField(b, kMember, 's', m.member);
  putField(b, kErrorName, 's', m.errorName);
  if (m.replySerial != 0) putField(b, kReplySerial, 'u', "", m.replySerial);
  putField(b, kDestination, 's', m.destination);
  putField(b, kSender, 's', m.sender);
  putField(b, kSignature, 'g', m.signature);
  uint32_t fields = static_cast<uint32_t>(b.size() - start);
  for (int i = 0; i < 4; i++) b[12 + i] = static_cast<char>((fields >> (8 * i)) & 0xFF);
  pad(b, 8);
  b += m.body;
  return b;
}

Result<size_t> MessageSize(std::string_view head) {
  if (head.size() < kFixed) return Fail(MakeError("d-bus: short header"));
  if (head[0] != 'l') return Fail(MakeError("d-bus: only little-endian messages are read"));
  size_t fields = getU32(head, 12);
  size_t body = getU32(head, 4);
  if (fields > kMaxMessage || body > kMaxMessage) return Fail(MakeError("d-bus: message too large"));
  return align(kFixed + fields, 8) + body;
}

Result<Message> Decode(std::string_view bytes) {
  Result<size_t> size = MessageSize(bytes);
  if (!size) return Fail(size.error());
  if (bytes.size() != *size) return Fail(MakeError("d-bus: message size does not match its header"));
  Message m;
  m.type = static_cast<Type>(bytes[1]);
  m.flags = static_cast<uint8_t>(bytes[2]);
  m.serial = getU32(bytes, 8);
  size_t end = kFixed + getU32(bytes, 12);
  Cursor c{bytes.substr(0, end), kFixed};
  while (c.ok && c.at < end) {
    c.at = align(c.at, 8);
    auto code = c.byte();
    auto sig = c.signature();
    if (!code || !sig || sig->size() != 1) return Fail(MakeError("d-bus: bad header field"));
    std::optional<std::string> text;
    switch ((*sig)[0]) {
      case 'u': {
        auto v = c.u32();
        if (v && *code == kReplySerial) m.replySerial = *v;
        break;
      }
      case 'g':
        text = c.signature();
        break;
      case 's':
      case 'o':
        text = c.string();
        break;
      default:
        return Fail(Errorf("d-bus: header field of type {}", *sig));
    }
    if (!c.ok) break;
    if (!text) continue;
    switch (*code) {
      case kPath:
        m.path = *text;
        break;
      case kInterface:
        m.interface = *text;
        break;
      case kMember:
        m.member = *text;
        break;
      case kErrorName:
        m.errorName = *text;
        break;
      case kDestination:
        m.destination = *text;
        break;
      case kSender:
        m.sender = *text;
        break;
      case kSignature:
        m.signature = *text;
        break;
      default:
        break;  // a field of a later version of the protocol
    }
  }
  if (!c.ok) return Fail(MakeError("d-bus: truncated header"));
  m.body = std::string(bytes.substr(align(end, 8)));
  return m;
}

Result<std::string> ReadString(std::string_view body, size_t& at) {
  Cursor c{body, at};
  auto s = c.string();
  if (!s) return Fail(MakeError("d-bus: bad string in body"));
  at = c.at;
  return *s;
}

Result<bool> ReadVariantBool(std::string_view body, size_t& at) {
  Cursor c{body, at};
  auto sig = c.signature();
  if (!sig || *sig != "b") return Fail(MakeError("d-bus: the value is not a boolean"));
  auto v = c.u32();
  if (!v) return Fail(MakeError("d-bus: bad boolean in body"));
  at = c.at;
  return *v != 0;
}

Message Hello(uint32_t serial) {
  Message m;
  m.serial = serial;
  m.path = BusPath;
  m.interface = BusName;
  m.member = "Hello";
  m.destination = BusName;
  return m;
}

Message GetProperty(uint32_t serial, std::string_view destination, std::string_view path, std::string_view interface,
                    std::string_view property) {
  Message m;
  m.flags = NoAutoStart;
  m.serial = serial;
  m.path = path;
  m.interface = "org.freedesktop.DBus.Properties";
  m.member = "Get";
  m.destination = destination;
  m.signature = "ss";
  AppendString(m.body, interface);
  AppendString(m.body, property);
  return m;
}

Address ParseAddress(std::string_view value) {
  for (std::string_view entry : Split(value, ';')) {
    if (entry.substr(0, 5) != "unix:") continue;
    for (std::string_view kv : Split(entry.substr(5), ',')) {
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = kv.substr(0, eq);
      if (key != "path" && key != "abstract") continue;
      // Values escape bytes as %XX.
      std::string v;
      std::string_view raw = kv.substr(eq + 1);
      for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
          };
          int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
          if (hi >= 0 && lo >= 0) {
            v += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
          }
        }
        v += raw[i];
      }
      if (!v.empty()) return Address{v, key == "abstract"};
    }
  }
  return Address{};
}

}  // namespace lc::platform::dbus
