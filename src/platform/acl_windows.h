#pragma once
// Windows: the owner and access list of real folders and files, and the program's folder under
// ProgramData that only administrators can change (acl.h says why it must be so).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/acl.h"

namespace lc::platform {

// What an object at a path is, read through a handle that does not follow a link.
struct PathSecurity {
  bool folder = false;
  bool link = false;  // a reparse point: a symbolic link, a junction, a mount point
  Security security;
};
[[nodiscard]] Result<PathSecurity> SecurityOf(const std::filesystem::path& p);

// The security descriptor written in its text form (SDDL), read as SecurityOf reads a real one.
[[nodiscard]] Result<Security> SecurityFromSddl(std::string_view sddl);

// The trustee's account name ("BUILTIN\Users"), or the identifier itself when it has none.
[[nodiscard]] std::string TrusteeName(std::string_view sid);

// Creates dir (not its parents) owned by the administrators, with an access list of its own that
// lets only the administrators and the system in, or checks the one that is there: a link, a file
// or a folder that someone else owns or may change is refused, "<dir>: <who> can change it; ...".
// Creating needs administrator rights.
[[nodiscard]] Error MakeAdminDir(const std::filesystem::path& dir);
// The check alone.
[[nodiscard]] Error CheckAdminDir(const std::filesystem::path& dir);

// The program's folder for what only administrators may change: "Lanecaster" in the machine's
// ProgramData folder, made with MakeAdminDir.
[[nodiscard]] Result<std::filesystem::path> AdminDir();
// Its path, neither made nor checked.
[[nodiscard]] Result<std::filesystem::path> AdminDirPath();

}  // namespace lc::platform
