#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace lc {

int LastOsErrorCode() { return errno; }

std::string OsErrorText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

bool IsNotExist(const Error& e) { return e.Root().code == ENOENT; }

bool IsTooLarge(const Error& e) { return e.Root().code == EFBIG; }

bool IsExist(const Error& e) { return e.Root().code == EEXIST; }

}  // namespace lc
