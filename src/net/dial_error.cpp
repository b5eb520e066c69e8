#include "net/dial_error.h"

#include <asio/error.hpp>

#include "base/os_error.h"

namespace lc::net {

namespace {

constexpr ErrorClass kAdapterBroken{RepNetworkUnreachable, true, true, false};
// "Network unreachable" also comes from a remote router about one address: a hint only.
constexpr ErrorClass kNetUnreachable{RepNetworkUnreachable, true, false, true};
constexpr ErrorClass kHostUnreachable{RepHostUnreachable, true, false, false};
// A silent far end, or a silent adapter: the probe tells which.
constexpr ErrorClass kTimedOut{RepHostUnreachable, true, false, true};
constexpr ErrorClass kRefused{RepConnectionRefused, false, false};
constexpr ErrorClass kNameResolution{RepHostUnreachable, false, false};

// Linux's numbers, written out so that the table is the same data on every build.
constexpr CodeClass kPosix[] = {
    {99, kAdapterBroken},     // EADDRNOTAVAIL: the adapter's address is gone
    {100, kAdapterBroken},    // ENETDOWN
    {101, kNetUnreachable},   // ENETUNREACH
    {113, kHostUnreachable},  // EHOSTUNREACH
    {110, kTimedOut},         // ETIMEDOUT
    {111, kRefused},          // ECONNREFUSED
};

constexpr CodeClass kWinsock[] = {
    {11001, kNameResolution},   // WSAHOST_NOT_FOUND
    {11002, kNameResolution},   // WSATRY_AGAIN
    {11003, kNameResolution},   // WSANO_RECOVERY
    {11004, kNameResolution},   // WSANO_DATA
    {10109, kNameResolution},   // WSATYPE_NOT_FOUND
    {10049, kAdapterBroken},    // WSAEADDRNOTAVAIL
    {10050, kAdapterBroken},    // WSAENETDOWN
    {10051, kNetUnreachable},   // WSAENETUNREACH
    {10065, kHostUnreachable},  // WSAEHOSTUNREACH
    {10060, kTimedOut},         // WSAETIMEDOUT
    {10061, kRefused},          // WSAECONNREFUSED
};

class FlowCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lanecaster.flow"; }
  std::string message(int value) const override {
    switch (static_cast<FlowErrc>(value)) {
      case FlowErrc::deadline:
        return "timed out";
      case FlowErrc::noAddress:
        return "no IPv4 address";
      case FlowErrc::cancelled:
        return "cancelled";
      case FlowErrc::dataCap:
        return "data cap reached";
    }
    return "flow error " + std::to_string(value);
  }
};

}  // namespace

std::span<const CodeClass> PosixCodes() { return kPosix; }
std::span<const CodeClass> WinsockCodes() { return kWinsock; }

ErrorClass classifyCode(int code, std::span<const CodeClass> table) {
  for (const CodeClass& row : table) {
    if (row.code == code) return row.cls;
  }
  return ErrorClass{};
}

const std::error_category& flowCategory() {
  static const FlowCategory category;
  return category;
}

std::error_code make_error_code(FlowErrc e) { return {static_cast<int>(e), flowCategory()}; }

ErrorClass classify(const std::error_code& ec) {
  if (ec.category() == flowCategory()) {
    switch (static_cast<FlowErrc>(ec.value())) {
      case FlowErrc::noAddress:
        return kNameResolution;
      case FlowErrc::deadline:
        return kTimedOut;
      case FlowErrc::cancelled:
      case FlowErrc::dataCap:
        return ErrorClass{};
    }
    return ErrorClass{};
  }
  if (isResolveError(ec)) return kNameResolution;
  if (isOsError(ec) || ec.category() == std::generic_category()) {
    return classifyCode(ec.value(), nativeCodes());
  }
  return ErrorClass{};
}

bool IsTimeout(const std::error_code& ec) {
  return ec == FlowErrc::deadline || ec == FlowErrc::cancelled || ec == asio::error::timed_out ||
         ec == std::errc::timed_out;
}

std::error_code osError(int code) { return {code, asio::error::get_system_category()}; }

bool isOsError(const std::error_code& ec) {
  return ec.category() == asio::error::get_system_category() || ec.category() == std::system_category();
}

int osCode(const std::error_code& ec) { return isOsError(ec) ? ec.value() : 0; }

std::string errorText(const std::error_code& ec) {
  // The same texts as every other OS error of ours (the standard library's system category has no
  // Windows texts in GCC 12's MinGW build).
  if (isOsError(ec)) return OsErrorText(ec.value());
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

}  // namespace lc::net
