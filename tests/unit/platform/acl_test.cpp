#include "platform/acl.h"

#include <gtest/gtest.h>

namespace lc::platform {
namespace {

const std::string kUsers = "S-1-5-32-545", kUser = "S-1-5-21-1-2-3-1001", kEveryone = "S-1-1-0";
const std::string kAdmins(AdministratorsSid), kSystem(SystemSid), kCreator(CreatorOwnerSid);

AccessEntry allow(const std::string& sid, uint32_t mask, bool inheritOnly = false) {
  return AccessEntry{true, sid, mask, inheritOnly};
}

TEST(AdminOnly, WhoElseCanChangeIt) {
  constexpr uint32_t full = 0x1F01FF, readExecute = 0x1200A9, addFile = 0x2, addFolder = 0x4, del = 0x10000;
  struct Case {
    std::string name;
    Security s;
    std::string who;  // empty: only administrators
  };
  const Case cases[] = {
      {"made for administrators", {kAdmins, true, {allow(kAdmins, full), allow(kSystem, full)}}, ""},
      {"users may read", {kAdmins, true, {allow(kAdmins, full), allow(kUsers, readExecute)}}, ""},
      {"the installer service", {std::string(TrustedInstallerSid), true, {allow(kAdmins, full)}}, ""},
      {"owned by the user", {kUser, true, {allow(kAdmins, full), allow(kSystem, full)}}, kUser},
      {"owned by the system", {kSystem, true, {allow(kAdmins, full)}}, ""},
      {"no access list", {kAdmins, false, {}}, "everyone"},
      {"users may add files", {kAdmins, true, {allow(kAdmins, full), allow(kUsers, addFile)}}, kUsers},
      {"users may add folders", {kAdmins, true, {allow(kUsers, addFolder)}}, kUsers},
      {"everyone may delete", {kAdmins, true, {allow(kEveryone, del)}}, kEveryone},
      {"generic write", {kAdmins, true, {allow(kUser, 0x40000000)}}, kUser},
      // ProgramData itself: users create folders there, and own what they create.
      {"passed on to what is inside", {kAdmins, true, {allow(kUsers, addFile, true)}}, kUsers},
      {"creator owner, for what is inside", {kAdmins, true, {allow(kCreator, full, true)}}, ""},
      {"creator owner on the folder itself", {kAdmins, true, {allow(kCreator, full, false)}}, kCreator},
      {"owner rights under an administrator owner", {kAdmins, true, {allow(std::string(OwnerRightsSid), full)}}, ""},
      // A deny entry only takes rights away; it never makes a grant safe to count on.
      {"denied and granted", {kAdmins, true, {{false, kUsers, full, false}, allow(kUsers, addFile)}}, kUsers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> who = WritableByOthers(c.s);
    EXPECT_EQ(who.value_or(""), c.who);
  }
}

}  // namespace
}  // namespace lc::platform
