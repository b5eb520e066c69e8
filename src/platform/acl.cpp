#include "platform/acl.h"

namespace lc::platform {

bool IsAdminTrustee(std::string_view sid) {
  return sid == AdministratorsSid || sid == SystemSid || sid == TrustedInstallerSid;
}

std::optional<std::string> WritableByOthers(const Security& s) {
  if (!IsAdminTrustee(s.owner)) return s.owner;
  if (!s.hasAcl) return std::string("everyone");
  for (const AccessEntry& e : s.entries) {
    if (!e.allow || (e.mask & ChangeRights) == 0) continue;
    if (IsAdminTrustee(e.sid)) continue;
    // The owner is an administrator here, so its own rights are administrators' rights.
    if (e.sid == OwnerRightsSid) continue;
    if (e.sid == CreatorOwnerSid && e.inheritOnly) continue;
    return e.sid;
  }
  return std::nullopt;
}

}  // namespace lc::platform
