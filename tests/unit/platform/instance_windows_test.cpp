#include "platform/instance.h"

#include <windows.h>

#include <sddl.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/executable.h"

namespace lc::platform {
namespace {

// A guard held by a process this one may not open (elevated, or another user's) is held, only
// not by us: nobody may take it.
TEST(InstanceGuardWindows, OneWeMayNotOpenIsAnothersHold) {
  std::string name =
      "Lanecaster-test-denied-" + std::to_string(ProcessID()) + "-" + std::to_string(std::random_device{}());
  std::u16string full = u"Global\\" + ToUtf16(name);
  // Everyone may wait on it, nobody may do more: what an elevated holder's mutex is to others.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x100000;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE held = CreateMutexW(&sa, FALSE, reinterpret_cast<const wchar_t*>(full.c_str()));
  LocalFree(sd);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(HoldGuard(name));
  EXPECT_TRUE(GuardHeld(name));
  CloseHandle(held);
  // Gone with its holder.
  EXPECT_FALSE(GuardHeld(name));
}

}  // namespace
}  // namespace lc::platform
