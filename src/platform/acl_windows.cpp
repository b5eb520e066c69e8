#include "platform/acl_windows.h"

#include <windows.h>

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include "base/file.h"
#include "base/os_error.h"
#include "base/text.h"

namespace lc::platform {

namespace {

// The access list a folder of administrators is made with: owned by the administrators, nothing
// inherited from the parent (P), full access for the administrators and the system, passed on to
// everything created inside (OICI).
constexpr const wchar_t* adminDirSddl = L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

struct LocalMemory {
  void* p = nullptr;
  ~LocalMemory() {
    if (p != nullptr) LocalFree(p);
  }
};

std::string sidText(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return "(no owner)";
  LocalMemory text;
  if (!ConvertSidToStringSidW(sid, reinterpret_cast<LPWSTR*>(&text.p))) return "(an unreadable identifier)";
  return FromUtf16(reinterpret_cast<const char16_t*>(text.p));
}

Security fromDescriptor(PSECURITY_DESCRIPTOR sd) {
  Security s;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted)) s.owner = sidText(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) present = FALSE;
  s.hasAcl = present && dacl != nullptr;
  if (!s.hasAcl) return s;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    AccessEntry e;
    e.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // The callback form only adds a condition after the identifier; without evaluating it,
        // the entry counts as granting.
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        e.mask = ace->Mask;
        e.sid = sidText(&ace->SidStart);
        break;
      }
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE: {
        auto* ace = static_cast<ACCESS_DENIED_ACE*>(raw);
        e.allow = false;
        e.mask = ace->Mask;
        e.sid = sidText(&ace->SidStart);
        break;
      }
      default:
        // A kind a file's access list does not normally carry: counted as granting everything to
        // someone unknown, so that nothing is believed on its account.
        e.mask = 0xFFFFFFFF;
        e.sid = "(an entry of kind " + std::to_string(header->AceType) + ")";
    }
    s.entries.push_back(std::move(e));
  }
  return s;
}

Error refuse(const std::filesystem::path& dir, const std::string& who) {
  return Errorf("{}: {} can change it; it must be a folder only administrators can change", PathToUtf8(dir),
                TrusteeName(who));
}

}  // namespace

Result<PathSecurity> SecurityOf(const std::filesystem::path& p) {
  // Backup semantics open a folder too; the reparse-point flag opens a link itself, not its target.
  HANDLE h = CreateFileW(p.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // The code is taken before the message is built: building it may change the thread's last error.
  if (h == INVALID_HANDLE_VALUE) {
    int code = LastOsErrorCode();
    return Fail(OsError("open " + PathToUtf8(p), code));
  }
  PathSecurity out;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    int code = LastOsErrorCode();
    Error e = OsError("examine " + PathToUtf8(p), code);
    CloseHandle(h);
    return Fail(e);
  }
  out.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  if (rc != ERROR_SUCCESS) return Fail(OsError("read the access list of " + PathToUtf8(p), static_cast<int>(rc)));
  out.security = fromDescriptor(sd);
  LocalFree(sd);
  return out;
}

Result<Security> SecurityFromSddl(std::string_view sddl) {
  std::u16string text = ToUtf16(sddl);
  LocalMemory sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(text), SDDL_REVISION_1, &sd.p, nullptr))
    return Fail(LastOsError("security descriptor " + std::string(sddl)));
  return fromDescriptor(sd.p);
}

std::string TrusteeName(std::string_view sid) {
  std::u16string text = ToUtf16(sid);
  LocalMemory bin;
  if (!ConvertStringSidToSidW(wide(text), &bin.p)) return std::string(sid);
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, bin.p, name, &nameLen, domain, &domainLen, &use)) return std::string(sid);
  std::string out = FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(domain), domainLen));
  if (!out.empty()) out += '\\';
  out += FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(name), nameLen));
  return out;
}

Error CheckAdminDir(const std::filesystem::path& dir) {
  Result<PathSecurity> s = SecurityOf(dir);
  if (!s) return s.error();
  if (!s->folder || s->link) return Errorf("{}: not a folder (a link or a file is in its place)", PathToUtf8(dir));
  if (std::optional<std::string> who = WritableByOthers(s->security)) return refuse(dir, *who);
  return Error{};
}

Error MakeAdminDir(const std::filesystem::path& dir) {
  LocalMemory sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(adminDirSddl, SDDL_REVISION_1, &sd.p, nullptr))
    return LastOsError("administrators-only security descriptor");
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.p, FALSE};
  if (!CreateDirectoryW(dir.c_str(), &sa)) {
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return OsError("create " + PathToUtf8(dir), static_cast<int>(code));
  }
  // A folder made just now is checked as well: what counts is what the system keeps, not what was
  // asked for.
  return CheckAdminDir(dir);
}

Result<std::filesystem::path> AdminDirPath() {
  // The machine's folder as the system records it, not as an environment variable says, which the
  // unelevated caller could have set.
  PWSTR root = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &root);
  if (FAILED(hr)) {
    CoTaskMemFree(root);
    return Fail(OsError("the ProgramData folder", static_cast<int>(HRESULT_CODE(hr))));
  }
  std::filesystem::path dir = std::filesystem::path(root) / L"Lanecaster";
  CoTaskMemFree(root);
  return dir;
}

Result<std::filesystem::path> AdminDir() {
  Result<std::filesystem::path> dir = AdminDirPath();
  if (!dir) return dir;
  if (Error e = MakeAdminDir(*dir)) return Fail(e);
  return dir;
}

}  // namespace lc::platform
