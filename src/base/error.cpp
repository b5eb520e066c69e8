#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace lc {

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause) e = e->cause.get();
  return *e;
}

Error MakeError(std::string message, int code) { return Error{std::move(message), nullptr, code}; }

Error Wrap(std::string_view context, Error cause) {
  std::string message = fmt::format("{}: {}", context, cause.message);
  return WrapAs(std::move(message), std::move(cause));
}

Error WrapAs(std::string message, Error cause) {
  int code = cause.code;
  return Error{std::move(message), std::make_shared<const Error>(std::move(cause)), code};
}

void AssertFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace lc
