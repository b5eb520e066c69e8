#include "base/file.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// Writes data to a temporary file of its own beside path and renames it over path; durable:
// flushed to disk first, with a write-through rename.
Error writeReplace(const std::filesystem::path& path, std::string_view data, bool durable) {
  // Each write has a name of its own, so that writers in other processes or threads never write
  // into one another's file; CREATE_NEW never takes over something already there.
  static std::atomic<uint64_t> serial{0};
  const std::string suffix = fmt::format(".{}-{}.tmp", GetCurrentProcessId(), serial.fetch_add(1));
  std::wstring target = path.wstring();
  std::wstring tmp = target + std::wstring(suffix.begin(), suffix.end());
  std::string tmpName = PathToUtf8(path) + suffix;
  {
    HandleCloser f{CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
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
  // Windows refuses to replace a file while someone reads it (a reader of ours, a virus scanner, the
  // search indexer); such reads are short, so the rename is tried again for a while.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!MoveFileExW(tmp.c_str(), target.c_str(), flags)) {
    DWORD code = GetLastError();
    bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (!busy || std::chrono::steady_clock::now() >= until) {
      Error e = OsError("rename " + tmpName, static_cast<int>(code));
      DeleteFileW(tmp.c_str());
      return e;
    }
    Sleep(10);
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
  // A pipe or device at the name would hold the read until its other end writes.
  if (GetFileType(f.h) != FILE_TYPE_DISK) {
    return Fail(MakeError(name + " is not a file; it is not read", ERROR_INVALID_PARAMETER));
  }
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
