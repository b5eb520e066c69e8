#include "update/private_file.h"

#include <windows.h>

#include <sddl.h>

#include <filesystem>

#include "base/file.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/acl_windows.h"
#include "update/crypto.h"
#include "update/update.h"

namespace lc::update {

namespace {

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

}  // namespace

Error MakePrivateDir(const std::string& dir) {
  std::filesystem::path p = PathFromUtf8(dir);
  if (p.has_parent_path()) {
    if (Error e = MakeDirs(p.parent_path())) return e;
  }
  std::u16string wdir = ToUtf16(dir);
  // Full access for the owner and the system, nothing inherited from the parent, inherited by
  // everything created inside.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    return LastOsError("owner-only security descriptor");
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  BOOL made = CreateDirectoryW(wide(wdir), &sa);
  DWORD code = made ? 0 : GetLastError();
  LocalFree(sd);
  if (made) return Error{};
  if (code != ERROR_ALREADY_EXISTS) return OsError("CreateDirectoryW " + dir, static_cast<int>(code));
  DWORD attrs = GetFileAttributesW(wide(wdir));
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastOsError("GetFileAttributesW " + dir);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Errorf("{}: not a folder (a link or a file is in its place)", dir);
  return Error{};
}

Result<std::string> InstallerDir() {
  Result<std::filesystem::path> root = platform::AdminDir();
  if (!root) return Fail(root.error());
  std::filesystem::path dir = *root / "updates";
  if (Error e = platform::MakeAdminDir(dir)) return Fail(e);
  return PathToUtf8(dir);
}

Error PrepareInstallerDir(const std::string& dir) { return platform::MakeAdminDir(PathFromUtf8(dir)); }

Result<HeldFile> HeldFile::Open(const std::string& path) {
  std::u16string wpath = ToUtf16(path);
  // Read sharing only: while held, nobody can open the file for writing, rename it or delete it.
  // Starting it still works, since the system opens a program for reading and running.
  HANDLE h = CreateFileW(wide(wpath), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastOsError("open " + path));
  HeldFile held(reinterpret_cast<intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(LastOsError("examine " + path));
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return Fail(Errorf("{}: not a file (a link or a folder is in its place)", path));
  return held;
}

HeldFile::~HeldFile() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<std::string> HeldFile::Sum() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return Fail(LastOsError("read " + path_));
  Sha256 sum;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return Fail(LastOsError("read " + path_));
    if (got == 0) break;
    sum.Write(std::string_view(buffer.data(), got));
  }
  return sum.HexSum();
}

Result<PrivateFile> PrivateFile::Create(const std::string& path) {
  std::u16string wpath = ToUtf16(path);
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under this name is opened itself, not followed.
  HANDLE h = CreateFileW(wide(wpath), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastOsError("CreateFileW " + path));
  return PrivateFile(reinterpret_cast<intptr_t>(h), path);
}

PrivateFile::~PrivateFile() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Error PrivateFile::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &wrote, nullptr))
      return LastOsError("WriteFile " + path_);
    data.remove_prefix(wrote);
  }
  return Error{};
}

Error PrivateFile::Close() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = kNone;
  if (!CloseHandle(h)) return LastOsError("CloseHandle " + path_);
  return Error{};
}

}  // namespace lc::update
