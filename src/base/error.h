#pragma once
// Error values. Every fallible operation returns Result<T> (or Error when it has no value); nothing
// throws across a module boundary. A message is lower-case, context first, then the cause:
// Wrap("per-app rules", cause) reads "per-app rules: <cause>".

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lc {

// A default-constructed Error means "no error"; an error always has a message.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;  // the wrapped error, if any
  int code = 0;                        // OS error code (errno, GetLastError, WSA), 0 when none

  // The innermost cause (this error when it wraps nothing).
  [[nodiscard]] const Error& Root() const;
  // True when this is an error: `if (Error e = Save()) return e;`.
  explicit operator bool() const { return !message.empty(); }
};

template <class T>
using Result = std::expected<T, Error>;

// An error with this message and no cause.
[[nodiscard]] Error MakeError(std::string message, int code = 0);

// "context: cause", keeping the cause and its OS code.
[[nodiscard]] Error Wrap(std::string_view context, Error cause);

// An error whose message is already composed around the cause (the "%w" forms whose cause is not
// last), keeping the cause and its OS code.
[[nodiscard]] Error WrapAs(std::string message, Error cause);

// A formatted error with no cause.
template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return MakeError(fmt::format(format, std::forward<Args>(args)...));
}

// Shorthand for returning an error from a function that returns Result<T>.
[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace lc

// Programmer errors (a family index other than 0 or 1) stop the program with the place.
#define LC_ASSERT(cond)                                                    \
  do {                                                                     \
    if (!(cond)) ::lc::AssertFailed(#cond, __FILE__, __LINE__);            \
  } while (0)

namespace lc {
[[noreturn]] void AssertFailed(const char* expr, const char* file, int line);
}
