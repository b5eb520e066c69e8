#include "platform/memory.h"

#include <malloc.h>

namespace lc::platform {

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace lc::platform
