#include "base/shared_file.h"

#include <windows.h>

#include <thread>

#include "base/file.h"
#include "base/os_error.h"

namespace lc {

namespace {

constexpr auto kRetry = std::chrono::milliseconds(10);

}  // namespace

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path, Duration wait) {
  if (path.has_parent_path()) {
    if (Error e = MakeDirs(path.parent_path(), 0755)) return Fail(e);
  }
  std::filesystem::path lockPath = path;
  lockPath += ".lock";
  const std::string name = PathToUtf8(lockPath);
  HANDLE h = CreateFileW(lockPath.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastOsError("open " + name));
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return Fail(MakeError(name + " is not a file; it cannot serve as a lock", ERROR_INVALID_PARAMETER));
  }
  // A byte-range lock belongs to the handle, so two threads of one process exclude each other as
  // two processes do; Windows drops it when the handle closes, also when the holder dies.
  const SteadyTime until = SteadyNow() + wait;
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      Error e = OsError("lock " + name, static_cast<int>(code));
      CloseHandle(h);
      return Fail(e);
    }
    if (SteadyNow() >= until) {
      CloseHandle(h);
      return Fail(
          MakeError(PathToUtf8(path) + " is being changed by another program (it holds " + name + "); try again",
                    ERROR_LOCK_VIOLATION));
    }
    std::this_thread::sleep_for(kRetry);
  }
  return FileLock(reinterpret_cast<intptr_t>(h));
}

void FileLock::release() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing releases the lock
  handle_ = -1;
}

}  // namespace lc
