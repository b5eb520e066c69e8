#include "base/os_error.h"

namespace lc {

Error OsError(std::string_view context, int code) {
  Error cause = MakeError(OsErrorText(code), code);
  if (context.empty()) return cause;
  return Wrap(context, std::move(cause));
}

Error LastOsError(std::string_view context) { return OsError(context, LastOsErrorCode()); }

}  // namespace lc
