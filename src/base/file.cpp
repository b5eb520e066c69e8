#include "base/file.h"

#include <limits>

#include "base/os_error.h"

namespace lc {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  return ReadFileLimited(path, std::numeric_limits<size_t>::max());
}

SetAside SetAsideFile(const std::filesystem::path& path) {
  for (int n = 0;; n++) {
    std::filesystem::path to = path;
    to += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    Error e = RenameNoReplace(path, to);
    if (!IsExist(e)) return {to.filename(), std::move(e)};
  }
}

}  // namespace lc
