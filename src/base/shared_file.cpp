#include "base/shared_file.h"

#include <utility>

#include "base/file.h"
#include "base/os_error.h"

namespace lc {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

Error UpdateFile(const std::filesystem::path& path, size_t maxBytes, const FileChange& change, int perm) {
  Result<FileLock> lock = FileLock::Acquire(path);
  if (!lock) return lock.error();
  std::optional<std::string> current;
  if (Result<std::string> text = ReadFileLimited(path, maxBytes)) {
    current = std::move(*text);
  } else if (!IsNotExist(text.error())) {
    return text.error();
  }
  Result<std::string> next = change(current);
  if (!next) return next.error();
  return WriteFileAtomic(path, *next, perm);
}

}  // namespace lc
