#pragma once
// Whether only administrators can change a folder or a file.
//
// A process with administrator rights must never start, load or believe anything that an
// ordinary program of the same user could have put in place: an installer it launches, a DLL the
// installer loads from its own folder, a record whose lines become arguments of a command it runs.
// Such things live in folders that only the administrators and the system can change, and a folder
// that someone else created first (anyone may create folders under ProgramData) is refused.
//
// The verdict is portable so that it is tested with recorded access lists; acl_windows.h reads the
// real ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lc::platform {

// Security identifiers the verdict knows, in their text form.
inline constexpr std::string_view AdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view SystemSid = "S-1-5-18";
inline constexpr std::string_view TrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Stands, in an inherited entry, for whoever creates the object inside; and for the owner itself.
inline constexpr std::string_view CreatorOwnerSid = "S-1-3-0";
inline constexpr std::string_view OwnerRightsSid = "S-1-3-4";

// One entry of an access list.
struct AccessEntry {
  bool allow = true;         // deny entries only take rights away, and are not counted
  std::string sid;           // the trustee
  uint32_t mask = 0;         // the rights, generic rights unmapped
  bool inheritOnly = false;  // applies only to what is created inside, not to the object itself
};

// The owner and the access list of a folder or a file.
struct Security {
  std::string owner;
  bool hasAcl = true;  // false: no access list at all, which lets everyone do everything
  std::vector<AccessEntry> entries;
};

// The rights that change an object or what is inside it: writing or appending data (in a folder:
// adding files and folders), extended attributes and attributes, deleting it or its children,
// changing its access list or its owner, and the generic write and all rights.
inline constexpr uint32_t ChangeRights =
    0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x10000000 | 0x40000000 | 0x02000000;

// Whether the trustee is the administrators, the system or the system's installer service.
[[nodiscard]] bool IsAdminTrustee(std::string_view sid);

// The first trustee that is not an administrator's and that may change the object or what is
// created inside it: an owner that is not the administrators' (an owner may always rewrite the
// access list), or an allow entry with a change right; "everyone" when there is no access list.
// Nothing when only administrators can change it. A creator-owner entry that applies only to what
// is created inside is no one's: only those who may create there become that owner.
[[nodiscard]] std::optional<std::string> WritableByOthers(const Security& s);

}  // namespace lc::platform
