#include "base/file.h"

#include <windows.h>

#include <vector>

#include "base/os_error.h"
#include "base/text.h"

namespace lc {

namespace {

// Closes a Win32 file handle when it goes out of scope.
struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

Error tooLarge(const std::string& name, size_t maxBytes) {
  return MakeError(name + ": the file is larger than " + FormatSize(maxBytes), ERROR_FILE_TOO_LARGE);
}

// Writes data to path + ".tmp" and renames it over path; durable: flushed to disk first, with a
// write-through rename.
Error writeReplace(const std::filesystem::path& path, std::string_view data, bool durable) {
  std::wstring target = path.wstring();
  std::wstring tmp = target + L".tmp";
  std::string tmpName = PathToUtf8(path) + ".tmp";
  {
    HandleCloser f{CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return LastOsError("open " + tmpName);
    size_t done = 0;
    while (done < data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD n = 0;
      if (!WriteFile(f.h, data.data() + done, chunk, &n, nullptr)) {
        Error e = LastOsError("write " + tmpName);
        CloseHandle(f.h);
        f.h = INVALID_HANDLE_VALUE;
        DeleteFileW(tmp.c_str());
        return e;
      }
      done += n;
    }
    if (durable && !FlushFileBuffers(f.h)) {
      Error e = LastOsError("write " + tmpName);
      CloseHandle(f.h);
      f.h = INVALID_HANDLE_VALUE;
      DeleteFileW(tmp.c_str());
      return e;
    }
  }
  DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(tmp.c_str(), target.c_str(), flags)) {
    Error e = LastOsError("rename " + tmpName);
    DeleteFileW(tmp.c_str());
    return e;
  }
  return Error{};
}

}  // namespace

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int /*perm*/) {
  return writeReplace(path, data, true);
}

Error WriteFileReplace(const std::filesystem::path& path, std::string_view data, int /*perm*/) {
  return writeReplace(path, data, false);
}

Result<std::string> ReadFileLimited(const std::filesystem::path& path, size_t maxBytes) {
  std::string name = PathToUtf8(path);
  HandleCloser f{CreateFileW(path.wstring().c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return Fail(LastOsError("open " + name));
  // The size refuses a large file at once; the count below also bounds a file that grows while
  // being read.
  LARGE_INTEGER size{};
  if (GetFileSizeEx(f.h, &size) && static_cast<uint64_t>(size.QuadPart) > maxBytes) {
    return Fail(tooLarge(name, maxBytes));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return Fail(LastOsError("read " + name));
    if (n == 0) break;
    if (n > maxBytes - out.size()) return Fail(tooLarge(name, maxBytes));
    out.append(buf, n);
  }
  return out;
}

Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target fails with ERROR_ALREADY_EXISTS.
  if (!MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_WRITE_THROUGH)) {
    return LastOsError("rename " + PathToUtf8(from) + " to " + PathToUtf8(to));
  }
  return Error{};
}

Error MakeDirs(const std::filesystem::path& path, int /*perm*/) {
  if (path.empty()) return MakeError("mkdir: empty path");
  // The missing folders, deepest first, up to the first thing that exists. A file on the way is
  // left for CreateDirectoryW to refuse, so the error is the system's own.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    if (GetFileAttributesW(p.wstring().c_str()) != INVALID_FILE_ATTRIBUTES) break;
    missing.push_back(p);
    if (p.parent_path() == p) break;  // a root that does not exist; CreateDirectoryW says why
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!CreateDirectoryW(it->wstring().c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return LastOsError("mkdir " + PathToUtf8(*it));
    }
  }
  DWORD attr = GetFileAttributesW(path.wstring().c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return LastOsError("mkdir " + PathToUtf8(path));
  if ((attr & FILE_ATTRIBUTE_DIRECTORY) == 0) return OsError("mkdir " + PathToUtf8(path), ERROR_DIRECTORY);
  return Error{};
}

}  // namespace lc
