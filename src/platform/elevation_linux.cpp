#include "platform/elevation.h"

#include <unistd.h>

namespace lc::platform {

bool IsElevated() { return ::geteuid() == 0; }

}  // namespace lc::platform
