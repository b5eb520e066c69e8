#pragma once
// Dial failures: what an outbound attempt's error says about the adapter, and the error a failed
// dial returns, with the SOCKS5 reply code its client is sent.
//
// Every connect or bind error is sorted into a class: the reply code, whether another adapter may
// be tried, whether the adapter itself looks broken and goes into a cool-down, and whether the
// error only hints at that (a remote router's "network unreachable" for one address, an attempt
// that timed out), so that the adapter is probed at once and cooled down only when the probe fails
// too. OS errors are matched by number against a table of the platform's codes (errno values on
// Linux, Winsock codes on Windows, where Asio reports WSA numbers); both tables are plain data so
// that either can be checked on any build.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

#include "base/error.h"

namespace lc::net {

// SOCKS5 reply codes that dial failures map to.
inline constexpr uint8_t RepGeneralFailure = 1;
inline constexpr uint8_t RepNetworkUnreachable = 3;
inline constexpr uint8_t RepHostUnreachable = 4;
inline constexpr uint8_t RepConnectionRefused = 5;

// What an attempt's error means for the dial.
struct ErrorClass {
  uint8_t rep = RepGeneralFailure;
  bool retry = false;     // another adapter may be tried
  bool cooldown = false;  // the adapter gets a failure cool-down
  bool probe = false;     // the adapter is probed at once, and cooled down if that fails too

  friend bool operator==(const ErrorClass&, const ErrorClass&) = default;
};

// One row of an OS code table.
struct CodeClass {
  int code = 0;
  ErrorClass cls;
};

// The Linux errno values (EADDRNOTAVAIL, ENETDOWN, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT,
// ECONNREFUSED) and the Winsock codes (the WSAE equivalents, and the WSA name-resolution codes,
// which Windows reports in the same number space).
[[nodiscard]] std::span<const CodeClass> PosixCodes();
[[nodiscard]] std::span<const CodeClass> WinsockCodes();

// The class of an OS code by a table; a general failure when the table does not list it.
[[nodiscard]] ErrorClass classifyCode(int code, std::span<const CodeClass> table);

// Errors of a flow's dial or transfer that are not the OS's.
enum class FlowErrc {
  deadline = 1,  // the attempt's deadline passed: "timed out"
  noAddress,     // the name resolved to no IPv4 address: "no IPv4 address"
  cancelled,     // the dial's context was cancelled: "cancelled"
  dataCap,       // the metered program reached its data cap: "data cap reached"
};
[[nodiscard]] const std::error_category& flowCategory();
[[nodiscard]] std::error_code make_error_code(FlowErrc e);

// The class of a connect, bind or name-resolution error: name resolution gives reply 4 with no
// retry; the deadline (and the OS's own time-outs) reply 4, allow a retry and ask for a probe; OS
// codes by the platform's table; anything else is a general failure.
[[nodiscard]] ErrorClass classify(const std::error_code& ec);

// Whether an attempt's error means the far end did not answer in time: the attempt's deadline, a
// cancelled dial, or the OS's own time-out.
[[nodiscard]] bool IsTimeout(const std::error_code& ec);

// Whether an error comes from name resolution. Per OS: Linux's resolver errors have categories of
// their own, Windows reports WSA codes in the system category.
[[nodiscard]] bool isResolveError(const std::error_code& ec);
// The platform's code table for system-category errors.
[[nodiscard]] std::span<const CodeClass> nativeCodes();
// The platform's "address not available" (a slot that lost its address).
[[nodiscard]] std::error_code addressNotAvailable();

// An OS error code (errno, a WSA code) as Asio reports them; whether a code is one (Asio's system
// category or the standard library's); and its number for Error::code, 0 when it is none.
[[nodiscard]] std::error_code osError(int code);
[[nodiscard]] bool isOsError(const std::error_code& ec);
[[nodiscard]] int osCode(const std::error_code& ec);

// The text of an error code as messages show it: lower-case start, no final full stop.
[[nodiscard]] std::string errorText(const std::error_code& ec);

// A failed dial: the SOCKS5 reply code for the client, and the error. Its message is the error's.
// noAnswer: the far end never answered (the last attempt timed out, or the dial was given up before
// an answer); a program that dialled directly would have heard nothing.
struct dialError {
  uint8_t rep = RepGeneralFailure;
  Error err;
  bool noAnswer = false;

  [[nodiscard]] const std::string& Message() const { return err.message; }
  // The underlying error.
  [[nodiscard]] const Error& Unwrap() const { return err; }
};

template <class T>
using DialResult = std::expected<T, dialError>;

}  // namespace lc::net

template <>
struct std::is_error_code_enum<lc::net::FlowErrc> : std::true_type {};
