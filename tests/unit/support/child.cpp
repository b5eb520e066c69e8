#include "support/child.h"

#include "base/file.h"
#include "platform/executable.h"

namespace lc::test {

std::string FakeRouterPath() {
  Result<std::string> self = platform::ExecutablePath();
  if (!self) return LC_FAKE_ROUTER;
  return PathToUtf8(PathFromUtf8(*self).parent_path() / LC_FAKE_ROUTER);
}

}  // namespace lc::test
