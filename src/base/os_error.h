#pragma once
// OS error capture, one helper per platform, keeping the numeric code so callers can classify it.

#include <string_view>

#include "base/error.h"

namespace lc {

// The calling thread's last OS error code: errno on Linux, GetLastError() on Windows.
[[nodiscard]] int LastOsErrorCode();
// The system's text for an OS error code, lower-cased at the start ("no such file or directory").
[[nodiscard]] std::string OsErrorText(int code);
// "context: <system text>" carrying code.
[[nodiscard]] Error OsError(std::string_view context, int code);
// OsError with the calling thread's last error.
[[nodiscard]] Error LastOsError(std::string_view context);

// Whether the innermost cause says that a file or folder does not exist.
[[nodiscard]] bool IsNotExist(const Error& e);
// Whether the innermost cause says that a file is larger than its reader allows (ReadFileLimited).
[[nodiscard]] bool IsTooLarge(const Error& e);
// Whether the innermost cause says that a file or folder is already there.
[[nodiscard]] bool IsExist(const Error& e);

}  // namespace lc
