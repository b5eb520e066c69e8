#include "state/marker_file.h"

#include <windows.h>

#include "base/file.h"
#include "base/os_error.h"

namespace lc::state {

Error CreateMarkerFile(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link at the name is opened itself, never followed.
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastOsError("open " + PathToUtf8(path));
  CloseHandle(h);
  return Error{};
}

bool DeleteMarkerFile(const std::filesystem::path& path) {
  // Opened for deletion and shared with no one: of racing processes only one holds the file, and
  // the others find it held or gone. (DeleteFileW lets two racers both open the file and both
  // report the deletion.)
  HANDLE h = CreateFileW(path.wstring().c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILE_DISPOSITION_INFO gone{.DeleteFile = TRUE};
  bool deleted = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
  CloseHandle(h);
  return deleted;
}

}  // namespace lc::state
